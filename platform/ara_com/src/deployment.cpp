/*
 * Turns a JSON deployment text into a table from a port's instance specifier to the service and
 * instance it is bound to. Load tells an absent file from an unreadable one and passes the text to
 * Parse, which builds a table of its own and hands it over only when the whole text is valid. Find
 * then looks ports up in the finished table. Failures come back as an error code, with the reason
 * in the caller's string if one was given.
 */
#include <json/json.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>

#include "ara/com/runtime.h"

namespace ara::com::internal {

// Accepts 1 to 64 letters, digits and '_': "front_1" passes, "front-1" and "" do not.
bool IsValidInstanceId(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    // The cast is needed because isalnum is undefined for negative values, which bytes above 127
    // are where char is signed.
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '_') return false;
  }
  return true;
}

namespace {

bool IsValidServiceName(const std::string& name) {
  if (name.empty() || name.size() > 128) return false;
  for (char c : name) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '_') return false;
  }
  return true;
}

// The reader's report (lines, each "* Line n, Column m" and an indented reason) as one line.
std::string OneLine(const std::string& text) {
  std::string line;
  bool blank = false;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c)) != 0) {
      blank = !line.empty();
      continue;
    }
    if (blank) line += ' ';
    blank = false;
    line += c;
  }
  return line;
}

}  // namespace

DeploymentErrc DeploymentTable::Parse(const std::string& json_text, DeploymentTable& out, std::string* what) {
  auto fail = [what](const std::string& message) {
    if (what != nullptr) *what = message;
    return DeploymentErrc::kMalformed;
  };
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  // Without this a port listed twice would silently keep only one of its entries.
  builder["rejectDupKeys"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  if (!reader->parse(json_text.data(), json_text.data() + json_text.size(), &root, &errors)) {
    return fail("not JSON: " + OneLine(errors));
  }
  if (!root.isObject() || !root.isMember("ports") || !root["ports"].isObject()) {
    return fail("expected an object with an object \"ports\"");
  }
  // Filled separately so that an error in a later port leaves the caller's table as it was.
  DeploymentTable table;
  const Json::Value& ports = root["ports"];
  for (const std::string& port : ports.getMemberNames()) {
    if (!ara::core::InstanceSpecifier::IsValid(port)) return fail("port \"" + port + "\" is not a valid instance specifier");
    const Json::Value& entry = ports[port];
    if (!entry.isObject() || !entry.isMember("service") || !entry["service"].isString()) {
      return fail("port \"" + port + "\": expected an object with a string \"service\"");
    }
    PortDeployment deployment;
    deployment.service = entry["service"].asString();
    if (!IsValidServiceName(deployment.service)) return fail("port \"" + port + "\": bad service name");
    if (entry.isMember("instance")) {
      if (!entry["instance"].isString() || !IsValidInstanceId(entry["instance"].asString())) {
        return fail("port \"" + port + "\": \"instance\" must be a string of letters, digits and '_'");
      }
      deployment.instance = entry["instance"].asString();
    }
    // An unknown key is an error, so a misspelt "instance" is reported instead of leaving the port
    // with the default instance.
    for (const std::string& key : entry.getMemberNames()) {
      if (key != "service" && key != "instance" && key != "comment") return fail("port \"" + port + "\": unknown key \"" + key + "\"");
    }
    table.Set(port, std::move(deployment));
  }
  out = std::move(table);
  return DeploymentErrc::kOk;
}

DeploymentErrc DeploymentTable::Load(const std::string& path, DeploymentTable& out, std::string* what) {
  std::error_code ignored;
  // Checked first because on Linux a directory can be opened for reading and fails only at the
  // read.
  if (std::filesystem::is_directory(path, ignored)) {
    if (what != nullptr) *what = path + " is a directory";
    return DeploymentErrc::kUnreadable;
  }
  // Cleared so that a value left by an earlier call is not taken for the reason this open failed.
  errno = 0;
  std::ifstream file(path, std::ios::binary);
  if (!file.is_open()) {
    const int error = errno;
    if (what != nullptr) *what = "cannot open " + path + (error != 0 ? std::string(": ") + std::strerror(error) : "");
    // A file that is there but cannot be opened (no permission, say) is unreadable, not absent.
    return error == 0 || error == ENOENT || error == ENOTDIR ? DeploymentErrc::kNotFound : DeploymentErrc::kUnreadable;
  }
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad()) {
    if (what != nullptr) *what = "cannot read " + path;
    return DeploymentErrc::kUnreadable;
  }
  return Parse(text.str(), out, what);
}

// The pointer leads into the table itself, so it must not be used after the table is replaced or
// destroyed; null means the port is not deployed.
const PortDeployment* DeploymentTable::Find(const std::string& port) const {
  auto it = ports_.find(port);
  return it == ports_.end() ? nullptr : &it->second;
}

}  // namespace ara::com::internal
