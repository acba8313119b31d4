// Verification of minisign signatures: the package bytes against the
// release's signature file and the build's public-key file.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "platform/result.h"

namespace zelvane::platform {

// Both files come as the standard base64 of their whole text (the public
// key as minisign.pub holds it, the signature as package.minisig holds it).
// The signature is checked in pieces while the package arrives, so the
// BLAKE2b prehash of the current algorithm costs no second pass.
class MinisignVerifier {
 public:
  // Parses both files; fails when either is malformed, the algorithm is
  // unknown or the signature was made with another key.
  static Result<std::shared_ptr<MinisignVerifier>> create(std::string_view pubkey_base64,
                                                          std::string_view signature_base64);
  ~MinisignVerifier();
  MinisignVerifier(const MinisignVerifier&) = delete;
  MinisignVerifier& operator=(const MinisignVerifier&) = delete;

  // Feeds the next piece of the package.
  void update(std::span<const std::uint8_t> chunk);
  // Checks the signature over everything fed (the whole package, `all`, for
  // the legacy algorithm, which signs the file itself) and the trusted
  // comment's global signature.
  Status finish(std::span<const std::uint8_t> all);

  struct Parsed;

 private:
  explicit MinisignVerifier(std::unique_ptr<Parsed> parsed);
  std::unique_ptr<Parsed> parsed_;
};

// One-shot form of the above.
Status verify_minisign(std::span<const std::uint8_t> data, std::string_view pubkey_base64,
                       std::string_view signature_base64);

}  // namespace zelvane::platform
