// KTC framings. Every length on the wire is big-endian.
//
//   KTC 1.0, 8-byte header:  'G' 't' command rc(0 in requests) length[4]            payload
//   KTC 2.0, 12-byte header: 'W' 'u' 1(unchecked in replies) command rc 0 0 0 length[4] payload
//
// A reply echoes the request's command; return code 0 is success. A parser also keeps the last header given to
// StoreHeader and answers its fields.
//
// Threads: a parser is used by one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace korva::lidar {

constexpr std::size_t kKtc1HeaderSize = 8;
constexpr std::size_t kKtc2HeaderSize = 12;

// Commands.
constexpr std::uint8_t kKtcGetCorrection = 5;     // the angle correction data
constexpr std::uint8_t kKtcQuery168 = 168;        // read query with a byte payload
constexpr std::uint8_t kKtcQuery169 = 169;        // read query with a byte payload

class GeneralKtcParser {
 public:
  virtual ~GeneralKtcParser();
  // Writes the header for `command` and `payload`, then the payload, into `request`. Returns the request's size,
  // or -1 when the payload does not fit the length field.
  virtual int BuildRequest(const std::vector<std::uint8_t>& payload, std::vector<std::uint8_t>& request,
                           std::uint8_t command) = 0;
  // Takes the payload out of a whole reply (header and payload) for `command`; see each framing for the result.
  // A reply shorter than its header, or than the length its header announces, gives -1 and leaves `payload`.
  virtual int KtcStreamDecode(std::uint8_t command, const std::vector<std::uint8_t>& reply,
                              std::vector<std::uint8_t>& payload) = 0;
  // Always 1: the framing is usable.
  virtual int Available() const = 0;
  virtual std::uint8_t IdentifierByte0() const = 0;
  virtual std::uint8_t IdentifierByte1() const = 0;
  virtual std::size_t HeaderSize() const = 0;
  // Fields of the stored header (0 before any is stored).
  virtual std::uint8_t ReturnCode() const = 0;
  virtual std::uint8_t Command() const = 0;
  virtual std::uint32_t PayloadLength() const = 0;

  // Keeps the first HeaderSize() bytes of `data`; false (nothing kept) when `len` is shorter.
  bool StoreHeader(const std::uint8_t* data, std::size_t len);
  // True when `data` starts with a reply header of this framing for `command` with return code 0; the header is
  // stored whenever it is long enough.
  bool CheckReplyHeader(const std::uint8_t* data, std::size_t len, std::uint8_t command);

 protected:
  std::array<std::uint8_t, kKtc2HeaderSize> header_{};  // the stored header (HeaderSize() bytes used)
};

class Ktc_1_0_parser : public GeneralKtcParser {
 public:
  int BuildRequest(const std::vector<std::uint8_t>& payload, std::vector<std::uint8_t>& request,
                   std::uint8_t command) override;
  // Copies the payload section, prints the sizes and "Ktc_1_0_parser::KtcStreamDecode success!"; returns 0.
  int KtcStreamDecode(std::uint8_t command, const std::vector<std::uint8_t>& reply,
                      std::vector<std::uint8_t>& payload) override;
  int Available() const override;
  std::uint8_t IdentifierByte0() const override;
  std::uint8_t IdentifierByte1() const override;
  std::size_t HeaderSize() const override;
  std::uint8_t ReturnCode() const override;
  std::uint8_t Command() const override;
  std::uint32_t PayloadLength() const override;
};

class Ktc_2_0_parser : public GeneralKtcParser {
 public:
  int BuildRequest(const std::vector<std::uint8_t>& payload, std::vector<std::uint8_t>& request,
                   std::uint8_t command) override;
  // Commands 2, 4, 6, 8: copies the payload and returns 1 when it is empty, else 0. Any other command prints
  // "Ktc_2_0_parser::KtcStreamDecode success!" and returns 1, after appending the payload's first byte (if any)
  // for command 10, copying the payload for 1, 3, 5, 7 and 9, and taking nothing for commands outside 1 to 10.
  int KtcStreamDecode(std::uint8_t command, const std::vector<std::uint8_t>& reply,
                      std::vector<std::uint8_t>& payload) override;
  int Available() const override;
  std::uint8_t IdentifierByte0() const override;
  std::uint8_t IdentifierByte1() const override;
  std::size_t HeaderSize() const override;
  std::uint8_t ReturnCode() const override;
  std::uint8_t Command() const override;
  std::uint32_t PayloadLength() const override;
};

// The framing of one KTC version: 1 -> Ktc_1_0_parser, 2 -> Ktc_2_0_parser, any other value -> none.
class KtcParser {
 public:
  explicit KtcParser(int version);
  int version() const { return version_; }
  // Null for an unknown version.
  GeneralKtcParser* parser() const { return parser_.get(); }

 private:
  int version_;
  std::unique_ptr<GeneralKtcParser> parser_;
};

}  // namespace korva::lidar
