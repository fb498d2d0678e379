// Public API of the Zelvar LiDAR client library.
//
// A program opens a LiDAR source (live, a recorded point-cloud stream file or a pcap capture) and gets an int
// handle (1, 2, 3, ... in open order, never reused while the process runs). Every other call names the source by
// that handle. A handle that is not open (never opened, or closed) is answered with a fixed result, given per
// function below; the library's own log lines say why.
//
// Usage:
//   int h = zelvar::zelv_lidar_open_live("front", "172.16.0.5", 8001, 4, 8010);   // UDP on port 8010
//   zelvar::zelv_lidar_set_callbacks(h, on_message, on_data, on_status, nullptr, context);
//   zelvar::zelv_lidar_start(h);
//   ...
//   zelvar::zelv_lidar_stop(h);
//   zelvar::zelv_lidar_close(h);
//
// Threads: every function may be called from any thread. The callbacks are called on the library's own
// threads; they may call this API (the library holds none of its locks while calling them), but a callback
// must not stop or close its own client. A handle must not be closed while another call on it is still
// running, nor used after it was closed.
//
// Caller's bugs end the process through the library's condition check (two log lines, then abort()): a null
// pointer argument where one is required, an invalid open protocol, an invalid recorder callback type, closing
// a client that is still running (stop it first).
#pragma once

#include <sched.h>

#include <cstddef>
#include <cstdint>

#include "zelvar/zelv_client_types.h"
#include "zelvar/zelv_packet_api.h"
#include "zelvar/zelv_packets.h"

namespace zelvar {

class ZelvLidarBase;

// The version this header belongs to; the library compares it with its own at every start and reports a
// mismatch through the message callback (level 6, code 1).
#define ZELV_LIDAR_API_VERSION_PREFIX "3.0.10."

// The log callback: (context, level, time text, header text after the level tag, message text); the texts are
// valid only during the call. The same type as the library logger's.
using ZelvLogCallback = void (*)(void* context, int32_t level, const char* time_text, const char* header_text,
                                 const char* message);

// Open protocols of zelv_lidar_open_live.
constexpr int32_t kZelvProtocolRawTcp = 1;  // not supported: read as kZelvProtocolPcsTcp
constexpr int32_t kZelvProtocolRawUdp = 2;  // not implemented (fatal)
constexpr int32_t kZelvProtocolPcsTcp = 3;  // the LiDAR's TCP point-cloud stream
constexpr int32_t kZelvProtocolPcsUdp = 4;  // UDP packets on udp_port

// ---- versions (constant texts) ----
const char* zelv_api_version();     // "3.0.10.20231012115743"
const char* zelv_api_build_tag();   // "release-client-sdk-3.0.10-arm"
const char* zelv_api_build_time();  // "11:36:50 Mar 10 2024"

// ---- logging ----
// Installs the library's handler for SIGSEGV, SIGBUS and SIGFPE.
void zelv_lidar_setup_sig_handler();
// Console descriptors (negative: off), the first log file (every level) and the second (levels 0 to 5) with
// their backup counts and sizes (an empty or null name keeps that file), the log callback and the asynchronous
// writer; then logs the three version texts.
void zelv_lidar_set_logs(int32_t out_fd, int32_t err_fd, const char* first_log_name, uint32_t first_count,
                         uint64_t first_max_size, ZelvLogCallback callback, void* context, const char* second_log_name,
                         uint32_t second_count, uint64_t second_max_size, bool use_async);
// Sets the process-wide log level (0 to 9; lines of a level above it are not written).
void zelv_lidar_set_log_level(int32_t level);
void zelv_lidar_set_log_callback(ZelvLogCallback callback, void* context);

// ---- open: the handle (1 or more), or -1 when the source is refused ----
// lidar_ip: dotted IPv4 address (at most 15 characters, no ":port"); port: the LiDAR's HTTP command port;
// protocol: kZelvProtocol*; udp_port: the local UDP port for kZelvProtocolPcsUdp.
int zelv_lidar_open_live(const char* name, const char* lidar_ip, uint16_t port, int32_t protocol, uint16_t udp_port);
// A recorded point-cloud stream file (at most 255 characters; tried under $PWD too). play_rate: 0 as fast as
// possible, 1 to 100 MB/s, above 100 multiples of real time in 1/10000 (10000 real time); play_round: repeats
// after the first pass (negative: without end); raw_format files are read as point-cloud streams; skip is kept
// and not read. -1 when the file cannot be opened.
int zelv_lidar_open_file(const char* name, const char* filename, bool raw_format, int32_t play_rate,
                         int32_t play_round, uint64_t skip);
// A capture (source 4, or a stream file, source 1) described by a zeroed and filled record. -1 for live source
// types (open those with zelv_lidar_open_live), unknown types, or a capture whose lidar_ip is no IPv4 address.
int zelv_lidar_open_pcap(const char* name, const ZelvInputParam* param);

// ---- handle functions (result for a handle that is not open in brackets) ----
ZelvLidarBase* zelv_lidar_get_lidar(int32_t handle);  // [null]
int zelv_lidar_set_mode(int32_t handle, int32_t mode, int32_t* mode_before_change,
                        int32_t* status_before_change);  // [1]
int zelv_lidar_get_mode_status(int32_t handle, int32_t* mode, int32_t* pre_mode, int32_t* status,
                               size_t* in_transition_mode_ms);  // [1]
// A numeric attribute is printed with "%lf": 0 when it fits (its length below buf_size), else -1 and an empty
// buffer; other attributes are copied as text (0, or -1). [1]
int zelv_lidar_get_attribute_string(int32_t handle, const char* attribute, char* buf, size_t buf_size);
int zelv_lidar_set_attribute_string(int32_t handle, const char* attribute, const char* buf);  // [1]
int zelv_lidar_get_value_a(int32_t handle, uint32_t key, uint32_t* value);                     // [1]
int zelv_lidar_get_value_b(int32_t handle, uint32_t key, uint32_t* value);                     // [1]
int zelv_lidar_set_value_a(int32_t handle, uint32_t key, uint32_t value);                      // [1]
int zelv_lidar_set_value_b(int32_t handle, uint32_t key, uint32_t value);                      // [1]
int zelv_lidar_get_value_c(int32_t handle, uint64_t key, void* value);                         // [-1]
// The message, data and status callbacks (null: none) and their context; host_time null keeps the default
// (wall-clock seconds). Set them before start. 0. [1]
int zelv_lidar_set_callbacks(int32_t handle, ZelvMessageCallback message_callback,
                             ZelvDataPacketCallback data_callback, ZelvStatusPacketCallback status_callback,
                             ZelvHostTimeCallback host_time_callback, void* context);
// Recorder callback of a type 1 to 6, settable once: 0, or -1 when that type already has one. [1]
int zelv_lidar_set_recorder_callback(int32_t handle, int32_t type, ZelvRecorderCallback callback, void* context);
int zelv_lidar_set_model_yaml(int32_t handle, const char* lidar_model, const char* yaml_filename);  // [1]
// name: "LidarClient_<module>/<key>", e.g. "LidarClient_StageClientRead/misorder_correct_enable". [1]
int zelv_lidar_set_config_name_value(int32_t handle, const char* name, const char* value);
int zelv_lidar_set_reflectance_mode(int32_t handle, int32_t mode);               // 1 or 2 [1]
int zelv_lidar_set_return_mode(int32_t handle, int32_t mode);                    // 1 to 3 [1]
int zelv_lidar_set_roi(int32_t handle, double h_roi, double v_roi);              // [1]
int zelv_lidar_get_roi(int32_t handle, double* h_roi, double* v_roi);            // [1]
// CPU set of the library's worker threads from the next start on (only the read worker with read_only). [1]
int zelv_lidar_set_cpu_affinity(int32_t handle, size_t cpusetsize, const cpu_set_t* cpuset, bool read_only);
int zelv_lidar_get_fw_state(int32_t handle, int32_t* state, int32_t* in_progress);  // [1]
int zelv_lidar_get_fw_version(int32_t handle, char* buffer, size_t length);         // [-1]
int zelv_lidar_get_sn(int32_t handle, char* buffer, size_t length);                 // [-1]
int zelv_lidar_get_model(int32_t handle, char* buffer, size_t length);              // [-1]
// Starts reading (a running client is stopped first): 0 once the handle is found. [1]
int zelv_lidar_start(int32_t handle);
// Stops reading and waits until the library's threads of this client have ended: 0. [1]
int zelv_lidar_stop(int32_t handle);
// Stops every running client; the number stopped.
int zelv_lidar_stop_all();
// Packets the deliver stage dropped (its queue above 400 for a live source or a paced replay) since the client
// was opened, also after a stop: 0. [1]
int zelv_lidar_get_dropped_packets(int32_t handle, uint64_t* dropped);
// Datagrams (packets of a stream) lost as damaged since the client was opened, also after a stop: the ledger's cut
// short, bad header, bad checksum and incomplete fragments together: 0. [1]
int zelv_lidar_get_skipped_datagrams(int32_t handle, uint64_t* skipped);
// The input's whole ledger since the client was opened, also after a stop (see ZelvInputLedger): 0. [1]
int zelv_lidar_get_input_ledger(int32_t handle, ZelvInputLedger* ledger);
// Why the input could not be read, or why a replay stopped before the end of its file: the library's reason
// with the file, or the address and port, and for a capture how far it got. Empty when there is none. 0, or -1
// when it was cut to fit (size above 0). [1]
int zelv_lidar_get_input_error(int32_t handle, char* buffer, size_t size);
// Destroys a stopped client: 0. [1, logged: "Possible double-close?"]
int zelv_lidar_close(int32_t handle);
// Destroys every (stopped) client; the number closed.
int zelv_lidar_close_all();
// Ring id of a scan position once "use_ring_id" was set; 0 without a converter. [0]
uint16_t zelv_lidar_get_ring_id(int32_t handle, uint32_t mode, uint32_t scan_half, uint32_t scan_line,
                                uint32_t channel);

// Downloads the LiDAR's four logs (TCP port 8675) into dir (created with its parents when missing) as uds.log,
// ila.log, zelv_pc_server.txt and lidar-log.txt. lidar_ip: dotted IPv4 address. 0, or -1 on the first failure
// (files finished before it stay).
int zelv_lidar_download_logs(const char* lidar_ip, const char* dir);

}  // namespace zelvar
