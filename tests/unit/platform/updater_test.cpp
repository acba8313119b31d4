#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/minisign.h"
#include "platform/updater.h"

namespace zelvane::platform {
namespace {

// Made with the minisign tool for these tests only.
const std::string kPackage = "zelvane test package\n";
const std::string kPublicKey =
    "untrusted comment: minisign public key 657F50A915D93D27\n"
    "RWQnPdkVqVB/ZcUmoEGvDIc6EvkMSCLgxVNaQE+6UQQ6AGZklqT/90lQ\n";
const std::string kOtherPublicKey =
    "untrusted comment: minisign public key C645BAA8FC42A5E8\n"
    "RWTopUL8qLpFxh78xEqVZc3EOUBMwFSC+DvXXWTHZR1pb3J0yhJSoWnH\n";
const std::string kSignatureED =
    "untrusted comment: signature from minisign secret key\n"
    "RUQnPdkVqVB/ZbJjj66SIk8OOiQlLbQA8IUBx3AkEmXeS6UulC3Ze4KErRtVutFGDG/S/"
    "jgxzKpB0T6FcoSGL03P8t6zr4gZMQI=\n"
    "trusted comment: timestamp:1 file:package\n"
    "YIbOAfok/3ZuRzKJvBOA2uFbeqyxCw0668gLQmhugnAy+RgsLQ+l+KBE1V9453Uc/INtP+B69jD0RNk/Y/D9Cg==\n";
const std::string kSignatureEd =
    "untrusted comment: signature from minisign secret key\n"
    "RWQnPdkVqVB/ZRGM/"
    "yVqyZa+vLGDv99kaDXYDVtmXiJSSPPKRXI969pcSVsSkrBvR0csLFUfyMflpOLavSajtmuiMluadmlEBAU=\n"
    "trusted comment: timestamp:1 file:package\n"
    "mVLZkYm2PcCwhZwdxY3SlR/ZAljlsddAtgeu05W6ZPcyKsy3a1p3LP1XE2TZeel9fwHSQzCHqeVhCTxWRwYMCQ==\n";

std::string base64(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    unsigned v = unsigned(uint8_t(in[i])) << 16;
    if (i + 1 < in.size()) v |= unsigned(uint8_t(in[i + 1])) << 8;
    if (i + 2 < in.size()) v |= unsigned(uint8_t(in[i + 2]));
    out += t[(v >> 18) & 63];
    out += t[(v >> 12) & 63];
    out += i + 1 < in.size() ? t[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? t[v & 63] : '=';
  }
  return out;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

Status verify(const std::string& package, const std::string& key, const std::string& sig_b64) {
  std::vector<uint8_t> bytes(package.begin(), package.end());
  return verify_minisign(bytes, base64(key), sig_b64);
}

TEST(Minisign, VerifiesAndRefuses) {
  std::string flipped = kPackage;
  flipped[3] ^= 1;
  std::string truncated = base64(kSignatureED);
  truncated.resize(truncated.size() - 7);
  struct Case {
    const char* name;
    std::string package, key, signature;
    std::string error;  // empty: verifies
  } cases[] = {
      {"prehashed ED", kPackage, kPublicKey, base64(kSignatureED), ""},
      {"legacy Ed", kPackage, kPublicKey, base64(kSignatureEd), ""},
      {"other key", kPackage, kOtherPublicKey, base64(kSignatureED),
       "the update was signed with key 657F50A915D93D27, not with the updater's key "
       "C645BAA8FC42A5E8"},
      {"flipped byte ED", flipped, kPublicKey, base64(kSignatureED),
       "the update's signature does not match the package"},
      {"flipped byte Ed", flipped, kPublicKey, base64(kSignatureEd),
       "the update's signature does not match the package"},
      {"changed trusted comment", kPackage, kPublicKey,
       base64(replaced(kSignatureED, "timestamp:1", "timestamp:2")),
       "the trusted comment of the update's signature does not verify"},
      {"malformed base64", kPackage, kPublicKey, "%%not base64%%",
       "the update signature is not valid base64"},
      {"truncated base64", kPackage, kPublicKey, truncated,
       "the update signature is not valid base64"},
      {"truncated file", kPackage, kPublicKey,
       base64(kSignatureED.substr(0, kSignatureED.find("trusted comment: t"))),
       "the update signature is not a minisign signature"},
      {"unknown algorithm", kPackage, kPublicKey,
       base64(replaced(kSignatureED, "RUQnPdkV", "RUXnPdkV")),
       "the update signature uses an unsupported algorithm"},
  };
  for (const Case& c : cases) {
    Status s = verify(c.package, c.key, c.signature);
    if (c.error.empty()) {
      EXPECT_TRUE(s.ok()) << c.name << ": " << (s ? "" : s.error());
    } else {
      ASSERT_FALSE(s.ok()) << c.name;
      EXPECT_EQ(s.error(), c.error) << c.name;
    }
  }
}

TEST(Minisign, ChunkedPrehashEqualsWhole) {
  auto verifier = MinisignVerifier::create(base64(kPublicKey), base64(kSignatureED));
  ASSERT_TRUE(verifier.ok());
  std::vector<uint8_t> bytes(kPackage.begin(), kPackage.end());
  for (size_t i = 0; i < bytes.size(); i += 4) {
    (*verifier)->update(std::span(bytes).subspan(i, std::min<size_t>(4, bytes.size() - i)));
  }
  EXPECT_TRUE((*verifier)->finish(bytes).ok());
}

TEST(ReleaseDescription, ReadsMembersAndRefusesInvalidBodies) {
  auto r = parse_release_description(
      R"({"version":"1.5.0","notes":"Fixes","pub_date":"2026-01-02T03:04:05Z",)"
      R"("platforms":{"linux-x86_64":{"url":"https://h/p","signature":"s"}},"url":"u"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->version, "1.5.0");
  EXPECT_EQ(r->notes, "Fixes");
  EXPECT_EQ(r->pub_date, "2026-01-02T03:04:05Z");
  EXPECT_EQ(r->platforms.at("linux-x86_64").url, "https://h/p");
  EXPECT_EQ(r->fallback.url, "u");
  EXPECT_FALSE(r->fallback.signature);

  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  for (const std::string& bad :
       {std::string("not json"), std::string("[]"), std::string(R"({"notes":"x"})"),
        std::string(R"({"version":1})"), std::string(R"({"version":"1.5.0","platforms":[]})"),
        std::string(R"({"version":"1.5.0","platforms":{"linux-x86_64":"x"}})"),
        std::string(R"({"version":"1.5.0","url":5})"), R"({"version":"1.5.0","x":)" + deep + "}"}) {
    EXPECT_FALSE(parse_release_description(bad)) << bad.substr(0, 60);
  }
}

TEST(ReleaseDescription, TargetLookupOrderAndMissingFields) {
  EXPECT_EQ(update_targets("deb"), (std::vector<std::string>{"linux-x86_64-deb", "linux-x86_64"}));
  EXPECT_EQ(update_targets("none"), (std::vector<std::string>{"linux-x86_64"}));

  ReleaseDescription r;
  r.fallback = {"top-url", "top-sig"};
  EXPECT_EQ(find_package_source(r, "deb")->url, "top-url");
  r.platforms["linux-x86_64"] = {"plain-url", "plain-sig"};
  EXPECT_EQ(find_package_source(r, "deb")->url, "plain-url");
  r.platforms["linux-x86_64-deb"] = {"deb-url", "deb-sig"};
  EXPECT_EQ(find_package_source(r, "deb")->signature, "deb-sig");
  EXPECT_EQ(find_package_source(r, "appimage")->url, "plain-url");

  ReleaseDescription missing;
  EXPECT_EQ(find_package_source(missing, "deb").error(),
            "the `url` field was not set on the updater response");
  missing.fallback.url = "u";
  EXPECT_EQ(find_package_source(missing, "deb").error(),
            "the `signature` field was not set on the updater response");
}

TEST(PackageType, AppImageIsRecognisedOnlyInABuildWithoutAType) {
  EXPECT_EQ(running_package_type("none", "/opt/Zelvane.AppImage"), "appimage");
  EXPECT_EQ(running_package_type("none", ""), "none");
  EXPECT_EQ(running_package_type("none", nullptr), "none");
  EXPECT_EQ(running_package_type("deb", "/opt/Zelvane.AppImage"), "deb");
}

TEST(ReplaceAppImage, RenamesANewFileWithTheModeOverTheImage) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(::testing::TempDir()) / "zelvane-appimage-test";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path image = dir / "Zelvane.AppImage";
  { std::ofstream(image) << "old"; }
  fs::permissions(image, fs::perms::owner_all | fs::perms::group_read);
  const std::vector<uint8_t> bytes = {'n', 'e', 'w'};

  ASSERT_TRUE(replace_appimage(image.string(), bytes).ok());
  std::ifstream in(image);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
  EXPECT_EQ(fs::status(image).permissions(), fs::perms::owner_all | fs::perms::group_read);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  EXPECT_FALSE(replace_appimage((dir / "missing").string(), bytes).ok());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zelvane::platform
