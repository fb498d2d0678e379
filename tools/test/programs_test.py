#!/usr/bin/env python3
"""The programs and tools, as a user meets them on the command line. One table per case:

  help      every program, tool, script and benchmark answers --help and -h with its usage on standard output and
            exit status 0, at once, and starts none of its work (nothing on standard error, no file written);
  mistakes  a mistaken setting or argument is named (the variable, file or key) and, where it would change what the
            program does, stops it with exit status 1 before it starts; a tool that times out says so. A program
            that runs on (a warning is enough) is stopped with SIGTERM once it shows that it went on.

usage: programs_test.py help|mistakes <name>=<path>...
A path ending in .py is run with this Python.
"""
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading

LIMIT_S = 30  # against a hang: a program that started its work instead


def isolated_environment():
    env = dict(os.environ)
    # DDS ports of domains below 100 stay under the ephemeral range; a tag keeps other tests' programs apart.
    env["ARA_COM_DOMAIN_ID"] = str(1 + (os.getpid() + 61) % 99)
    env["ARA_COM_DDS_TAG"] = "programs-test-%d" % os.getpid()
    env["KORVA_DISABLE_RT_PRIORITY"] = "1"
    env["ZELV_DISABLE_RT_PRIORITY"] = "1"
    for name in ("ARA_COM_DEPLOYMENT", "PLAT_VISUAL_SINK", "CM_CONFIG_FILE_PATH"):
        env.pop(name, None)
    return env


def command(path, args):
    return ([sys.executable, path] if path.endswith(".py") else [path]) + list(args)


class Result:
    def __init__(self, returncode, stdout, stderr):
        self.returncode, self.stdout, self.stderr = returncode, stdout, stderr


def run(path, args, env, cwd, stop_after=None):
    """The program's exit status and output, or None when it ran past LIMIT_S. With `stop_after`, SIGTERM as soon as
    that text is in its output (standard error then comes with standard output). The program runs in a process
    group of its own, which is ended whole: a script or benchmark that started its work leaves nothing behind."""
    process = subprocess.Popen(command(path, args), env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT if stop_after is not None else subprocess.PIPE, text=True,
                               start_new_session=True)
    try:
        if stop_after is None:
            stdout, stderr = process.communicate(timeout=LIMIT_S)
            return Result(process.returncode, stdout, stderr)
        lines = []
        seen = threading.Event()

        def read():
            for line in process.stdout:
                lines.append(line)
                if stop_after in line:
                    seen.set()
            seen.set()  # the end of the output

        reader = threading.Thread(target=read)
        reader.start()
        seen.wait(LIMIT_S)
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
        process.wait(timeout=LIMIT_S)
        end_group(process)  # nothing left holding the output open
        reader.join()
        return Result(process.returncode, "".join(lines), "")
    except subprocess.TimeoutExpired:
        return None
    finally:
        end_group(process)


def end_group(process):
    """Ends what is left of the program's process group (the program itself after a time-out)."""
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    process.wait()


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def check_help(programs):
    failures = []
    env = isolated_environment()
    for name, path in programs.items():
        for flag in ("--help", "-h"):
            with tempfile.TemporaryDirectory() as cwd:
                result = run(path, [flag], env, cwd)
                left = os.listdir(cwd)
            case = "%s %s" % (name, flag)
            if result is None:
                failures.append("%s: still running after %d s (it started its work)" % (case, LIMIT_S))
                continue
            if result.returncode != 0:
                failures.append("%s: exit status %d\n%s%s" % (case, result.returncode, result.stdout, result.stderr))
            if not any(line.lower().startswith("usage:") for line in result.stdout.splitlines()):
                failures.append("%s: no usage line on standard output:\n%s" % (case, result.stdout))
            if result.stderr:
                failures.append("%s: wrote on standard error:\n%s" % (case, result.stderr))
            if left:
                failures.append("%s: left files in its working directory: %s" % (case, left))
    return failures


def check_mistakes(programs):
    failures = []
    source = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
    with tempfile.TemporaryDirectory() as scratch:
        def write(name, text):
            path = os.path.join(scratch, name)
            with open(path, "w") as f:
                f.write(text)
            return path

        # Misspelt optional keys beside a missing required one: the warning names the key, the errors end it.
        oriel_config = write("oriel.json", '{"lidar_ip": "127.0.0.1", "use_pcap": 0, "play_rte": 10000}')
        calder_config = write("calder.json", '{"device_ip_address": "127.0.0.1", "accept_any_sendr": true}')
        not_a_directory = write("a_file", "")
        missing_table = os.path.join(scratch, "tarnis.deploymnet.json")
        tarnis_args = ["127.0.0.1", "56145", "239.255.0.10", "127.0.0.1", "0", "127.0.0.1", "56146"]
        rmem = write("rmem_max", "4194304\n")
        other_table = os.path.join(source, "config/deployment/visualization.deployment.json")
        # Loopback only: the datagrams would come to a free port of 127.0.0.1, commands go to the discard port.
        running_tarnis = ["127.0.0.1", str(free_udp_port()), "239.255.0.10", "127.0.0.1", "0", "127.0.0.1", "9"]
        # A middleware that cannot start (a configuration its DDS refuses) leaves no service to offer or find: each
        # program ends at once with one line naming the port, what failed and the middleware's reason.
        refused = {"CYCLONEDDS_URI": "file://" + write("refused.xml", "<CycloneDDS><Domain")}
        unavailable = "middleware unavailable: DDS domain %s not created with the configuration of CYCLONEDDS_URI " \
                      "(%s): Error" % (isolated_environment()["ARA_COM_DOMAIN_ID"], refused["CYCLONEDDS_URI"])
        camera_config = {"CM_CONFIG_FILE_PATH": os.path.join(source, "modules/camera_parking/config")}
        oriel_sample_config = os.path.join(source, "modules/oriel/config/config.json")
        # A sink file cut inside its only record (topic "can_data", a frame of 16 bytes of which 3 are there).
        torn_frames = write("torn.frames", "\x08\x00\x00\x00can_data\x10\x00\x00\x00abc")
        missing_frames = os.path.join(scratch, "no.frames")

        def other_service(name, ports):
            """A deployment table that maps the ports (port: service) to services they do not have."""
            return {"ARA_COM_DEPLOYMENT": write(name, '{"ports": {%s}}' % ", ".join(
                '"%s": {"service": "%s"}' % port for port in ports.items()))}

        def deployed_for(port, service, own):
            return 'port "%s" is deployed for service %s, not %s' % (port, service, own)

        # (name, program, arguments, environment changes, exit status, text that must be in the output, text that
        # must not[, text after which the program is stopped with SIGTERM])
        cases = [
            ("middleware that cannot start", "tarnis", running_tarnis, refused, 1,
             "Cannot start: CAN2SWC offer failed (%s) @ tarnis/tarnis/CAN2SWCPPort" % unavailable, "start listening"),
            ("middleware that cannot start", "visualization", [], refused, 1,
             "Cannot start: CAN2SWC search failed (%s) @ visualization/visualization/CANVizRPort" % unavailable,
             "Published"),
            ("middleware that cannot start", "nimbra", [], dict(refused, **camera_config), 1,
             "Cannot start: CameraH265Image offer failed (%s) @ nimbra/nimbra/Orbis2VisualizationPPort" % unavailable,
             "frames processed"),
            ("middleware that cannot start", "oriel", [oriel_sample_config], refused, 1,
             "The point-cloud service cannot be offered (%s) @ oriel/oriel/OrielPPort" % unavailable, None),
            ("middleware that cannot start", "camera_sink", ["--timeout", "5"], refused, 1,
             "camera_sink: cannot subscribe: CameraH265Image search failed (%s) @ "
             "camera_sink/camera_sink/VisualizationRPort" % unavailable, "timed out"),
            ("required port deployed for another service", "visualization", [],
             other_service("viz.deployment.json", {"visualization/visualization/CANVizRPort": "QSVLLatService"}), 1,
             "Cannot start: CAN2SWC search failed (%s) @ visualization/visualization/CANVizRPort"
             % deployed_for("visualization/visualization/CANVizRPort", "QSVLLatService", "CANService"), "Published"),
            ("provided port deployed for another service", "nimbra", [],
             dict(other_service("nimbra.deployment.json",
                                {"nimbra/nimbra/Orbis2VisualizationPPort": "VisualizationSoCB",
                                 "nimbra/nimbra/Orbis2OrbisPerceptionPPort": "VisualizationSoCB"}), **camera_config),
             1, "Cannot start: Cam2CamPerceptionStruct offer failed (%s) @ nimbra/nimbra/Orbis2OrbisPerceptionPPort"
             % deployed_for("nimbra/nimbra/Orbis2OrbisPerceptionPPort", "VisualizationSoCB",
                            "RavuzaDerovizPerceptionService"), "frames processed"),
            ("provided port deployed for another service", "oriel", [oriel_sample_config],
             other_service("oriel.deployment.json", {"oriel/oriel/OrielPPort": "CANService"}), 1,
             "The point-cloud service cannot be offered (%s) @ oriel/oriel/OrielPPort"
             % deployed_for("oriel/oriel/OrielPPort", "CANService", "ZelvLiDARService"), None),
            ("deployment table that is not there", "tarnis", tarnis_args, {"ARA_COM_DEPLOYMENT": missing_table}, 1,
             "ara::com: deployment table %s (ARA_COM_DEPLOYMENT) cannot be used: cannot open %s: No such file or "
             "directory" % (missing_table, missing_table), "offering CANService"),
            ("deployment table that is no table", "visualization", [],
             {"ARA_COM_DEPLOYMENT": write("bad.deployment.json", '{"ports": []}')}, 1,
             "(ARA_COM_DEPLOYMENT) cannot be used: expected an object with an object \"ports\"", "Published"),
            ("deployment table without the program's port", "tarnis", running_tarnis,
             {"ARA_COM_DEPLOYMENT": other_table}, 0,
             "deployment table %s (ARA_COM_DEPLOYMENT) has no port \"tarnis/tarnis/CAN2SWCPPort\": it offers "
             "CANService instance 1" % other_table, None, "offering CANService"),
            ("domain id that is no number", "visualization", [], {"ARA_COM_DOMAIN_ID": "abc"}, 1,
             "ara::com: ARA_COM_DOMAIN_ID \"abc\" is not a DDS domain id: a whole number from 0 to 232", "Published"),
            ("domain id out of range", "cm_echo", ["CANService", "--timeout", "1"], {"ARA_COM_DOMAIN_ID": "233"}, 1,
             "ARA_COM_DOMAIN_ID \"233\" is not a DDS domain id", "timed out"),
            ("domain id of a program that offers", "oriel", [os.path.join(source, "modules/oriel/config/config.json")],
             {"ARA_COM_DOMAIN_ID": "-1"}, 1, "ARA_COM_DOMAIN_ID \"-1\" is not a DDS domain id", "offering"),
            ("unset CM_CONFIG_FILE_PATH", "nimbra", [], {}, 1,
             "CM_CONFIG_FILE_PATH is not set: it names the directory of zqm_b_cam_config.ini", "Configuration error"),
            ("unknown key of oriel", "oriel", [oriel_config], {}, 1,
             "%s: unknown key \"play_rte\" ignored (the keys are: input_filename, lidar_ip, lidar_port, "
             "lidar_udp_port, use_pcap, play_rate, subscriber_wait_ms)" % oriel_config, None),
            ("unknown key of calder_right", "calder_right", [calder_config], {"KORVA_RMEM_MAX_PATH": rmem}, 1,
             "%s: unknown key \"accept_any_sendr\" ignored (the keys are: correction_file_path, device_ip_address, "
             "host_ip_address, multicast_ip_address, ktc_port, udp_port, accept_any_sender, thread_num, "
             "subscriber_wait_ms)"
             % calder_config, None),
            ("an --out directory that cannot be made", "camera_sink",
             ["--out", os.path.join(not_a_directory, "cams"), "--timeout", "1"], {}, 1,
             "camera_sink: cannot create the directory %s/cams: Not a directory" % not_a_directory, None),
            ("a time-out before every frame came", "camera_sink", ["--frames", "1", "--timeout", "1"], {}, 2,
             "camera_sink: timed out after 1 s before every camera had 1 samples of both kinds", None),
            ("a sink file that ends inside a record", "viz_dump.py", [torn_frames], {}, 1,
             "viz_dump: %s ends inside a record after 0 whole frames (19 bytes left)" % torn_frames, "Traceback"),
            ("a sink file that is not there", "viz_dump.py", [missing_frames], {}, 1,
             "viz_dump: cannot read %s: No such file or directory" % missing_frames, "Traceback"),
            ("a record whose frame is no message", "viz_dump.py", [write("foreign.frames", "\x01\x00\x00\x00t"
                                                                         "\x03\x00\x00\x00abc")], {}, 1,
             "viz_dump: frame 1 (topic t) of %s cannot be decoded: " % os.path.join(scratch, "foreign.frames"),
             "Traceback"),
        ]
        for name, program, args, changes, status, present, absent, *stop_after in cases:
            if program not in programs:
                continue
            env = isolated_environment()
            env.update(changes)
            with tempfile.TemporaryDirectory() as cwd:
                result = run(programs[program], args, env, cwd, stop_after[0] if stop_after else None)
            if result is None:
                failures.append("%s (%s): still running after %d s" % (name, program, LIMIT_S))
                continue
            output = result.stdout + result.stderr
            if result.returncode != status:
                failures.append("%s (%s): exit status %d, not %d\n%s" % (name, program, result.returncode, status,
                                                                          output))
            if present not in output:
                failures.append("%s (%s): no line with\n  %s\nin\n%s" % (name, program, present, output))
            if absent is not None and absent in output:
                failures.append("%s (%s): went on (\"%s\"):\n%s" % (name, program, absent, output))
    return failures


def main():
    table = sys.argv[1]
    programs = dict(arg.split("=", 1) for arg in sys.argv[2:])
    failures = check_help(programs) if table == "help" else check_mistakes(programs)
    for failure in failures:
        print("FAILED " + failure + "\n")
    print("%d programs, %d failures" % (len(programs), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
