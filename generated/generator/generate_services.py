#!/usr/bin/env python3
"""Generates the skeleton, proxy and common headers of every service, and the service catalog.

Usage: generate_services.py <services.json> <output dir> [--list]
With --list the paths of the files it would write are printed, one a line, and nothing is written.
A file whose content would not change is not rewritten, so the build does not recompile for nothing.
"""
import json
import os
import re
import sys

BANNER = "// Generated from generated/interfaces/services.json by generate_services.py. Do not edit.\n"


def fail(message):
    sys.stderr.write("generate_services.py: " + message + "\n")
    sys.exit(1)


def load(path):
    with open(path, encoding="utf-8") as f:
        spec = json.load(f)
    types = spec.get("types", {})
    names = set()
    for service in spec["services"]:
        name = service["name"]
        if not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", name) or name in names:
            fail("bad or repeated service name %r" % name)
        names.add(name)
        if not re.fullmatch(r"[a-z_][a-z0-9_]*(::[a-z_][a-z0-9_]*)*", service["namespace"]):
            fail("bad namespace %r" % service["namespace"])
        event_names, event_ids = set(), set()
        if not service["events"]:
            fail("service %s has no event" % name)
        for event in service["events"]:
            if not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", event["name"]) or event["name"] in event_names:
                fail("bad or repeated event name %r in %s" % (event["name"], name))
            if not 0 < int(event["id"]) < 65536 or event["id"] in event_ids:
                fail("bad or repeated event id %r in %s" % (event["id"], name))
            if event["type"] not in types:
                fail("type %s of %s.%s has no header in \"types\"" % (event["type"], name, event["name"]))
            event_names.add(event["name"])
            event_ids.add(event["id"])
    return spec


def header_dir(service):
    return os.path.join("include", *service["namespace"].split("::"))


def paths(service):
    base = os.path.join(header_dir(service), service["name"].lower())
    return base + "_common.h", base + "_skeleton.h", base + "_proxy.h"


def include_path(path):
    return path[len("include/"):]


def common_header(service, types):
    ns = service["namespace"]
    name = service["name"]
    includes = sorted({types[e["type"]] for e in service["events"]})
    events = "\n".join(
        '    {"%s", %d, "%s"},' % (e["name"], e["id"], e["type"]) for e in service["events"])
    index = "\n".join(
        "inline constexpr std::size_t k%sIndex = %d;" % (e["name"], i) for i, e in enumerate(service["events"]))
    return BANNER + """// Service %(name)s: its identifier, events and data types.
#pragma once

#include <cstddef>

#include "ara/com/internal/service_description.h"
%(includes)s

namespace %(ns)s {

inline constexpr ara::com::internal::EventDescription k%(name)sEvents[] = {
%(events)s
};

inline constexpr ara::com::internal::ServiceDescription k%(name)sDescription{
    "%(name)s", k%(name)sEvents, sizeof(k%(name)sEvents) / sizeof(k%(name)sEvents[0])};

// Position of each event in k%(name)sEvents.
%(index)s

}  // namespace %(ns)s
""" % {"name": name, "ns": ns, "events": events, "index": index,
       "includes": "\n".join('#include "%s"' % i for i in includes)}


def skeleton_header(service):
    ns = service["namespace"]
    name = service["name"]
    common = include_path(paths(service)[0])
    aliases = "\n".join(
        "using %s = ara::com::internal::skeleton::event::EventAdapter<::%s>;" % (e["name"], e["type"])
        for e in service["events"])
    members = "\n".join(
        "  events::%s %s{*this, k%sEvents[%d]};" % (e["name"], e["name"], name, i)
        for i, e in enumerate(service["events"]))
    return BANNER + """// Provider side of %(name)s.
#pragma once

#include <utility>

#include "%(common)s"
#include "ara/com/internal/skeleton/event_adapter.h"
#include "ara/com/internal/skeleton/service_skeleton.h"
#include "ara/com/types.h"
#include "ara/core/instance_specifier.h"

namespace %(ns)s::skeleton {

namespace events {
%(aliases)s
}  // namespace events

// Offers the instance that the deployment assigns to the port ("1" when it assigns none).
class %(name)sSkeleton : public ara::com::internal::skeleton::ServiceSkeleton {
 public:
  explicit %(name)sSkeleton(
      ara::core::InstanceSpecifier port,
      ara::com::MethodCallProcessingMode mode = ara::com::MethodCallProcessingMode::kEvent)
      : ServiceSkeleton(k%(name)sDescription, std::move(port), mode) {}
  ~%(name)sSkeleton() override { StopOfferService(); }

%(members)s
};

}  // namespace %(ns)s::skeleton
""" % {"name": name, "ns": ns, "common": common, "aliases": aliases, "members": members}


def proxy_header(service):
    ns = service["namespace"]
    name = service["name"]
    common = include_path(paths(service)[0])
    aliases = "\n".join(
        "using %s = ara::com::internal::proxy::event::EventAdapter<::%s>;" % (e["name"], e["type"])
        for e in service["events"])
    members = "\n".join(
        "  events::%s %s{*this, k%sEvents[%d]};" % (e["name"], e["name"], name, i)
        for i, e in enumerate(service["events"]))
    return BANNER + """// Consumer side of %(name)s.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "%(common)s"
#include "ara/com/internal/proxy/event_adapter.h"
#include "ara/com/internal/proxy/service_proxy.h"
#include "ara/com/types.h"
#include "ara/core/instance_specifier.h"

namespace %(ns)s::proxy {

namespace events {
%(aliases)s
}  // namespace events

class %(name)sProxy : public ara::com::internal::proxy::ServiceProxy {
 public:
  using HandleType = ara::com::internal::proxy::ProxyHandle;

  // Continuous search; the handler gets every offered instance the port may use, each time the
  // list changes, on a thread of the stand-in (see ara/com/internal/proxy/service_proxy.h).
  static ara::com::FindServiceHandle StartFindService(ara::com::FindServiceHandler<HandleType> handler,
                                                      const ara::core::InstanceSpecifier& port) {
    return ara::com::internal::proxy::StartFindService(
        k%(name)sDescription,
        [handler = std::move(handler)](const std::vector<std::string>& ids, ara::com::FindServiceHandle search) {
          handler(ToHandles(ids), search);
        },
        port);
  }

  static void StopFindService(ara::com::FindServiceHandle handle) {
    ara::com::internal::proxy::StopFindService(handle);
  }

  // The instances offered now.
  static ara::com::ServiceHandleContainer<HandleType> FindService(const ara::core::InstanceSpecifier& port) {
    return ToHandles(ara::com::internal::proxy::FindService(k%(name)sDescription, port));
  }

  explicit %(name)sProxy(const HandleType& handle) : ServiceProxy(handle) {}

%(members)s

 private:
  static ara::com::ServiceHandleContainer<HandleType> ToHandles(const std::vector<std::string>& ids) {
    ara::com::ServiceHandleContainer<HandleType> handles;
    handles.reserve(ids.size());
    for (const auto& id : ids) {
      handles.emplace_back(k%(name)sDescription, id);
    }
    return handles;
  }
};

}  // namespace %(ns)s::proxy
""" % {"name": name, "ns": ns, "common": common, "aliases": aliases, "members": members}


def catalog_source(spec):
    includes = sorted({include_path(paths(s)[0]) for s in spec["services"]})
    entries = []
    for service in spec["services"]:
        events = ",\n".join(
            "         ara::com::tools::MakeEventCodec<::%s>(%s::k%sEvents[%d])" % (e["type"], service["namespace"],
                                                                                service["name"], i)
            for i, e in enumerate(service["events"]))
        entries.append("      {&%s::k%sDescription,\n       {\n%s}}" % (service["namespace"], service["name"], events))
    return BANNER + """// Every service of the system with a codec per event, for the command-line tools.
#include "ara/com/tools/service_catalog.h"

%(includes)s
#include "field_codec/json.h"

namespace ara::com::tools {

const std::vector<ServiceEntry>& ServiceCatalog() {
  static const std::vector<ServiceEntry> catalog = {
%(entries)s};
  return catalog;
}

}  // namespace ara::com::tools
""" % {"includes": "\n".join('#include "%s"' % i for i in includes), "entries": ",\n".join(entries)}


def write_if_changed(path, text):
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main(argv):
    if len(argv) < 3:
        fail("usage: generate_services.py <services.json> <output dir> [--list]")
    spec = load(argv[1])
    out = argv[2]
    files = {}
    for service in spec["services"]:
        common, skel, prox = paths(service)
        files[common] = common_header(service, spec["types"])
        files[skel] = skeleton_header(service)
        files[prox] = proxy_header(service)
    files[os.path.join("src", "service_catalog.cpp")] = catalog_source(spec)
    if "--list" in argv[3:]:
        for rel in sorted(files):
            print(os.path.join(out, rel))
        return
    for rel, text in files.items():
        write_if_changed(os.path.join(out, rel), text)


if __name__ == "__main__":
    main(sys.argv)
