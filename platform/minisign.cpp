/*
 * Checks minisign signatures with libsodium. create decodes the base64 public-key and signature
 * files and checks their line layout, algorithm tag and key id. It then copies the key, both
 * signatures and the trusted comment into a Parsed record. Callers feed the package through update
 * and end with finish, which checks the package signature and then the global signature over
 * signature plus trusted comment. verify_minisign runs that sequence in one call.
 */
#include "platform/minisign.h"

#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace zelvane::platform {
namespace {

// Far above what minisign writes (its trusted comments stay under 1 KiB).
constexpr std::size_t kMaxFileText = std::size_t{16} * 1024;
constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// sodium_init returns 0 on first success and 1 when already initialised, so both count as ready;
// only a negative value is failure.
bool ready_sodium() { return sodium_init() >= 0; }

std::string trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) {
    s.remove_suffix(1);
  }
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  return std::string(s);
}

// Standard base64, nothing but the trailing line break ignored.
std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text, std::size_t max) {
  std::string clean = trim(text);
  if (clean.empty() || clean.size() > max) return std::nullopt;
  // Three bytes per four characters plus room for a partial group; for example, 88 characters
  // allow 69 bytes.
  std::vector<std::uint8_t> out(clean.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // Decoding must consume the whole trimmed text; an end pointer short of the last character means
  // a stray character, and the input is refused.
  if (sodium_base642bin(out.data(), out.size(), clean.data(), clean.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != clean.data() + clean.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// Splits on LF and drops one trailing CR per line; a final newline adds no empty line, so "a\nb\n"
// gives two lines.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::string key_id_hex(const std::uint8_t* id) {
  // Printed little-endian, as minisign shows it.
  std::string hex;
  char buf[3];
  // Goes from byte 7 down to byte 0, so the last id byte prints first; the eight bytes give
  // sixteen uppercase hex digits.
  for (int i = 7; i >= 0; --i) {
    std::snprintf(buf, sizeof buf, "%02X", id[i]);
    hex += buf;
  }
  return hex;
}

}  // namespace

// Everything finish needs; hash is the running BLAKE2b state that update feeds, used only when
// prehashed is set.
struct MinisignVerifier::Parsed {
  bool prehashed = false;
  std::uint8_t public_key[crypto_sign_PUBLICKEYBYTES] = {};
  std::uint8_t signature[crypto_sign_BYTES] = {};
  std::uint8_t global_signature[crypto_sign_BYTES] = {};
  std::string trusted_comment;
  crypto_generichash_state hash{};
};

Result<std::shared_ptr<MinisignVerifier>> MinisignVerifier::create(
    std::string_view pubkey_base64, std::string_view signature_base64) {
  using R = Result<std::shared_ptr<MinisignVerifier>>;
  if (!ready_sodium()) return R::failure("the signature library could not be initialised");

  // Public key: comment line, then base64 of "Ed" + key id (8) + key (32).
  auto key_file = from_base64(pubkey_base64, kMaxFileText);
  if (!key_file) return R::failure("the updater's public key is not valid base64");
  auto key_lines =
      lines_of(std::string_view(reinterpret_cast<const char*>(key_file->data()), key_file->size()));
  if (key_lines.size() < 2 || !key_lines[0].starts_with(kUntrusted)) {
    return R::failure("the updater's public key is not a minisign public key");
  }
  // The limits of 128 and 256 characters leave room for the 56-character encoding of a 42-byte key
  // and the 100-character encoding of a 74-byte signature.
  auto key = from_base64(key_lines[1], 128);
  if (!key || key->size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES || (*key)[0] != 'E' ||
      (*key)[1] != 'd') {
    return R::failure("the updater's public key is not a minisign public key");
  }

  // Signature: comment, base64 of algorithm (2) + key id (8) + signature
  // (64), "trusted comment: ...", base64 of the global signature (64).
  auto sig_file = from_base64(signature_base64, kMaxFileText);
  if (!sig_file) return R::failure("the update signature is not valid base64");
  auto sig_lines =
      lines_of(std::string_view(reinterpret_cast<const char*>(sig_file->data()), sig_file->size()));
  if (sig_lines.size() < 4 || !sig_lines[0].starts_with(kUntrusted) ||
      !sig_lines[2].starts_with(kTrusted)) {
    return R::failure("the update signature is not a minisign signature");
  }
  auto sig = from_base64(sig_lines[1], 256);
  auto global = from_base64(sig_lines[3], 256);
  if (!sig || sig->size() != 2 + 8 + crypto_sign_BYTES || !global ||
      global->size() != crypto_sign_BYTES) {
    return R::failure("the update signature is not a minisign signature");
  }
  auto parsed = std::make_unique<Parsed>();
  // "ED" marks the prehashed algorithm and "Ed" the one that signs the raw bytes; the public key's
  // own tag is "Ed" for both.
  if ((*sig)[0] == 'E' && (*sig)[1] == 'D') {
    parsed->prehashed = true;
  } else if ((*sig)[0] == 'E' && (*sig)[1] == 'd') {
    parsed->prehashed = false;
  } else {
    return R::failure("the update signature uses an unsupported algorithm");
  }
  // Bytes 2 to 9 of both decoded blocks are the key id; a mismatch is reported with both ids in
  // hex.
  if (std::memcmp(sig->data() + 2, key->data() + 2, 8) != 0) {
    return R::failure("the update was signed with key " + key_id_hex(sig->data() + 2) +
                      ", not with the updater's key " + key_id_hex(key->data() + 2));
  }
  std::memcpy(parsed->public_key, key->data() + 10, sizeof parsed->public_key);
  std::memcpy(parsed->signature, sig->data() + 10, sizeof parsed->signature);
  std::memcpy(parsed->global_signature, global->data(), sizeof parsed->global_signature);
  // Kept byte for byte after the prefix, since the global signature covers the exact text.
  parsed->trusted_comment = sig_lines[2].substr(kTrusted.size());
  // Started even for the raw-bytes algorithm, where update never feeds it and finish never reads
  // it.
  crypto_generichash_init(&parsed->hash, nullptr, 0, crypto_generichash_BYTES_MAX);
  return std::shared_ptr<MinisignVerifier>(new MinisignVerifier(std::move(parsed)));
}

MinisignVerifier::MinisignVerifier(std::unique_ptr<Parsed> parsed) : parsed_(std::move(parsed)) {}
MinisignVerifier::~MinisignVerifier() = default;

void MinisignVerifier::update(std::span<const std::uint8_t> chunk) {
  // For the raw-bytes algorithm chunks are ignored, and finish works from the whole package passed
  // to it.
  if (parsed_->prehashed) crypto_generichash_update(&parsed_->hash, chunk.data(), chunk.size());
}

Status MinisignVerifier::finish(std::span<const std::uint8_t> all) {
  const Parsed& p = *parsed_;
  int verified = -1;
  if (p.prehashed) {
    std::uint8_t digest[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&parsed_->hash, digest, sizeof digest);
    // The signature is checked against the 64-byte BLAKE2b digest of everything fed, not against
    // the package bytes.
    verified = crypto_sign_verify_detached(p.signature, digest, sizeof digest, p.public_key);
  } else {
    verified = crypto_sign_verify_detached(p.signature, all.data(), all.size(), p.public_key);
  }
  if (verified != 0) return Status::failure("the update's signature does not match the package");

  // The global signature covers the 64 signature bytes followed by the trusted comment, so an
  // altered comment fails this check.
  std::vector<std::uint8_t> signed_comment(p.signature, p.signature + sizeof p.signature);
  signed_comment.insert(signed_comment.end(), p.trusted_comment.begin(), p.trusted_comment.end());
  if (crypto_sign_verify_detached(p.global_signature, signed_comment.data(), signed_comment.size(),
                                  p.public_key) != 0) {
    return Status::failure("the trusted comment of the update's signature does not verify");
  }
  return Status();
}

Status verify_minisign(std::span<const std::uint8_t> data, std::string_view pubkey_base64,
                       std::string_view signature_base64) {
  auto verifier = MinisignVerifier::create(pubkey_base64, signature_base64);
  if (!verifier) return verifier.status();
  (*verifier)->update(data);
  return (*verifier)->finish(data);
}

}  // namespace zelvane::platform
