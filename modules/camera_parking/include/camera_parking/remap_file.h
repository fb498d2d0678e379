// The camera's remap look-up-table files: binary, no header, a sequence of 4-byte float32 elements in the
// machine's byte order, one per destination pixel (row-major).
//
// Stateless; callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace camera_parking {

// Elements in a file of `bytes` bytes: bytes / 4 (a remainder of 1 to 3 bytes is ignored).
constexpr std::uint64_t RemapElementCount(std::uint64_t bytes) noexcept { return bytes / 4; }

// The file's elements, when it holds exactly `elements` of them and nothing else (a map made for a picture of
// another size is no map of this one). Nothing when the path is not a regular file (a directory, a FIFO, missing,
// unreadable) or the file holds fewer or more elements, or 1 to 3 bytes after them, and then *why (when given)
// tells which, e.g. "No such file or directory", "holds 8294400 elements, 2073600 needed" or "holds 2073600
// elements and 1 byte more, 2073600 needed"; the file is opened without blocking, so a FIFO is refused at once.
std::optional<std::vector<float>> ReadRemapFile(const std::string& path, std::uint64_t elements,
                                                std::string* why = nullptr);

// Why the file cannot be the remap map of a width x height picture (ReadRemapFile's reasons, or "element 12 (row 0,
// column 12) is nan, not a finite coordinate"); nothing when it can.
std::optional<std::string> CheckRemapFile(const std::string& path, std::uint32_t width, std::uint32_t height);

}  // namespace camera_parking
