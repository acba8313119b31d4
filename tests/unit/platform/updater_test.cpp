/*
 * Tests the updater path from download to install. It verifies minisign signatures against fixed
 * key and signature files, reads a release description and picks a package source by package type,
 * works out how the running program was packaged, checks that downloaded bytes match that type,
 * grows a buffer for the package and replaces an AppImage in place. verify_minisign and
 * MinisignVerifier take the key and signature files base64-encoded, so the base64, replaced and
 * verify helpers build those inputs from the fixtures. The filesystem tests build a scratch tree
 * under gtest's TempDir and delete it at the end.
 */
#include <gtest/gtest.h>

#include <cstring>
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
// Key file that both signatures below verify against. kOtherPublicKey carries a different key ID
// in its comment line, so it is used to provoke the key-mismatch error.
const std::string kPublicKey =
    "untrusted comment: minisign public key 657F50A915D93D27\n"
    "RWQnPdkVqVB/ZcUmoEGvDIc6EvkMSCLgxVNaQE+6UQQ6AGZklqT/90lQ\n";
const std::string kOtherPublicKey =
    "untrusted comment: minisign public key C645BAA8FC42A5E8\n"
    "RWTopUL8qLpFxh78xEqVZc3EOUBMwFSC+DvXXWTHZR1pb3J0yhJSoWnH\n";
// Each signature file has four lines: untrusted comment, signature, trusted comment, global
// signature. The cases below label this one prehashed (ED) and the next one legacy (Ed). Both
// cover the same package with the same trusted comment.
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

// Standard base64 with '=' padding, three input bytes per four output characters. Worked example:
// "AB" gives v = 0x41<<16 | 0x42<<8, whose six-bit groups are 16, 20 and 8, so the output is
// "QUI=".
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

// Precondition: from must occur in text. Otherwise find returns npos and std::string::replace
// throws std::out_of_range.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

// Turns the package text into bytes and base64-encodes the key file. sig_b64 is passed as given,
// so cases can hand in deliberately broken base64.
Status verify(const std::string& package, const std::string& key, const std::string& sig_b64) {
  std::vector<uint8_t> bytes(package.begin(), package.end());
  return verify_minisign(bytes, base64(key), sig_b64);
}

TEST(Minisign, VerifiesAndRefuses) {
  std::string flipped = kPackage;
  // Flips the low bit of byte 3, turning 'v' into 'w'. The package changes by a single bit while
  // the signatures stay as they were.
  flipped[3] ^= 1;
  std::string truncated = base64(kSignatureED);
  // A full encoding is a multiple of 4 characters long, so cutting 7 leaves a remainder of 1 mod
  // 4. No base64 text can have that length.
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
  // Each case either verifies or fails with exactly its expected message. s.error() is only read
  // when s holds an error.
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
  // Builds a streaming verifier from the base64 key and signature files. The result holds a
  // pointer, hence the (*verifier)-> calls below.
  auto verifier = MinisignVerifier::create(base64(kPublicKey), base64(kSignatureED));
  ASSERT_TRUE(verifier.ok());
  std::vector<uint8_t> bytes(kPackage.begin(), kPackage.end());
  // The 21-byte package goes in as chunks of 4, 4, 4, 4, 4 and 1. The last subspan is clamped by
  // bytes.size() - i so it never runs past the end.
  for (size_t i = 0; i < bytes.size(); i += 4) {
    (*verifier)->update(std::span(bytes).subspan(i, std::min<size_t>(4, bytes.size() - i)));
  }
  EXPECT_TRUE((*verifier)->finish(bytes).ok());
}

TEST(ReleaseDescription, ReadsMembersAndRefusesInvalidBodies) {
  // The top-level "url" becomes the fallback source, and the per-platform entries go into the
  // platforms map.
  auto r = parse_release_description(
      R"({"version":"1.5.0","notes":"Fixes","pub_date":"2026-01-02T03:04:05Z",)"
      R"("platforms":{"linux-x86_64":{"url":"https://h/p","signature":"s"}},"url":"u"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->version, "1.5.0");
  EXPECT_EQ(r->notes, "Fixes");
  EXPECT_EQ(r->pub_date, "2026-01-02T03:04:05Z");
  EXPECT_EQ(r->platforms.at("linux-x86_64").url, "https://h/p");
  EXPECT_EQ(r->fallback.url, "u");
  // The fallback has no signature because the top level of this body carries none.
  EXPECT_FALSE(r->fallback.signature);

  // 100000 nested arrays as the value of an unknown member. The parser must refuse this body, not
  // recurse through it.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Refused in turn: a body that is not JSON, an array, a missing version, a non-string version,
  // platforms that is not an object, a platform entry that is not an object, a non-string url, and
  // the deep nesting.
  for (const std::string& bad :
       {std::string("not json"), std::string("[]"), std::string(R"({"notes":"x"})"),
        std::string(R"({"version":1})"), std::string(R"({"version":"1.5.0","platforms":[]})"),
        std::string(R"({"version":"1.5.0","platforms":{"linux-x86_64":"x"}})"),
        std::string(R"({"version":"1.5.0","url":5})"), R"({"version":"1.5.0","x":)" + deep + "}"}) {
    EXPECT_FALSE(parse_release_description(bad)) << bad.substr(0, 60);
  }
}

TEST(ReleaseDescription, TargetLookupOrderAndMissingFields) {
  // The package-type-specific target comes first, then the plain platform. For "none" only the
  // plain platform is tried.
  EXPECT_EQ(update_targets("deb"), (std::vector<std::string>{"linux-x86_64-deb", "linux-x86_64"}));
  EXPECT_EQ(update_targets("none"), (std::vector<std::string>{"linux-x86_64"}));

  ReleaseDescription r;
  r.fallback = {"top-url", "top-sig"};
  // With no platform entries, the top-level fallback is used.
  EXPECT_EQ(find_package_source(r, "deb")->url, "top-url");
  r.platforms["linux-x86_64"] = {"plain-url", "plain-sig"};
  EXPECT_EQ(find_package_source(r, "deb")->url, "plain-url");
  r.platforms["linux-x86_64-deb"] = {"deb-url", "deb-sig"};
  EXPECT_EQ(find_package_source(r, "deb")->signature, "deb-sig");
  // No "linux-x86_64-appimage" entry exists, so "appimage" falls back to the plain platform entry.
  EXPECT_EQ(find_package_source(r, "appimage")->url, "plain-url");

  ReleaseDescription missing;
  // When both are missing, url is reported before signature. Setting only url then brings up the
  // signature error.
  EXPECT_EQ(find_package_source(missing, "deb").error(),
            "the `url` field was not set on the updater response");
  missing.fallback.url = "u";
  EXPECT_EQ(find_package_source(missing, "deb").error(),
            "the `signature` field was not set on the updater response");
}

// An AppImage only in a build without a type, and only when the program runs
// from inside the image: its executable below the folder the image is mounted at.
TEST(PackageType, AppImageIsRecognisedOnlyWhenRunningFromInsideTheImage) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(::testing::TempDir()) / "zelvane-package-type-test";
  // Clears any tree left by an earlier run. create_directory_symlink below fails if "link" already
  // exists.
  fs::remove_all(dir);
  fs::create_directories(dir / "mnt/usr/bin");
  fs::create_directories(dir / "mnt2");
  { std::ofstream(dir / "mnt/usr/bin/zelvane") << "x"; }
  { std::ofstream(dir / "mnt2/zelvane") << "x"; }
  // The link case shows that an $APPDIR reached through a symlink still matches the executable's
  // real path.
  fs::create_directory_symlink(dir / "mnt", dir / "link");
  const std::string image = (dir / "Zelvane.AppImage").string();
  const std::string exe = (dir / "mnt/usr/bin/zelvane").string();
  const std::string mnt = (dir / "mnt").string();
  // Arguments for running_package_type: the build's package type, $APPIMAGE, $APPDIR and the
  // executable path, with the expected result.
  struct Case {
    const char* build;
    const char* appimage;
    std::string appdir;
    std::string exe;
    const char* want;
  } cases[] = {
      {"none", image.c_str(), mnt, exe, "appimage"},
      {"none", image.c_str(), (dir / "link").string(), exe, "appimage"},
      {"none", image.c_str(), mnt + "/", exe, "appimage"},
      {"none", image.c_str(), "", exe, "none"},                       // no $APPDIR
      {"none", image.c_str(), (dir / "mnt2").string(), exe, "none"},  // another folder
      {"none", image.c_str(), mnt, (dir / "mnt2/zelvane").string(),
       "none"},  // "mnt" is no folder of "mnt2"
      {"none", image.c_str(), (dir / "missing").string(), exe, "none"},
      {"none", image.c_str(), mnt, mnt, "none"},  // the folder itself is no program in it
      {"none", "", mnt, exe, "none"},
      {"none", nullptr, mnt, exe, "none"},
      {"deb", image.c_str(), mnt, exe, "deb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.appdir + " " + c.exe);
    // An empty appdir is passed as nullptr, as for an unset $APPDIR.
    EXPECT_EQ(running_package_type(c.build, c.appimage,
                                   c.appdir.empty() ? nullptr : c.appdir.c_str(), c.exe),
              c.want);
  }
  fs::remove_all(dir);
}

std::vector<uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

TEST(PackageType, BytesAreCheckedForThePackageTypeBeingInstalled) {
  // The eight-byte start of an ELF header.
  const std::string elf = std::string("\177ELF\2\1\1\0", 8);
  // An ELF header followed by "AI\x02" at offset 8 is accepted as an AppImage. ELF alone is
  // refused, and so is "AI\x02" without ELF in front.
  const std::string appimage = elf + "AI\x02" + std::string(40, '\0');
  // An ar archive whose first member header names "debian-binary", padded with spaces to 16
  // characters. The member name checked is this first one.
  const std::string deb =
      "!<arch>\ndebian-binary   0           0     0     100644  4         `\n2.0\n";
  // The same header with the GNU ar trailing '/' after the name is accepted too. A different first
  // member, "debian-binaryX" or a header cut off after the name is refused.
  const std::string gnu_deb =
      "!<arch>\ndebian-binary/  0           0     0     100644  4         `\n";
  // Leading bytes the check accepts as an RPM. A deb and empty input are both refused.
  const std::string rpm = std::string("\xed\xab\xee\xdb\x03\x00", 6);
  struct Case {
    const char* type;
    std::string bytes;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"appimage", appimage, nullptr},
      {"appimage", elf + std::string(40, '\0'), "the update is not an AppImage"},
      {"appimage", "AI\x02", "the update is not an AppImage"},
      {"appimage", deb, "the update is not an AppImage"},
      {"deb", deb, nullptr},
      {"deb", gnu_deb, nullptr},
      {"deb", "!<arch>\ncontrol.tar.gz   0", "the update is not a Debian package"},
      {"deb", "!<arch>\ndebian-binaryX  0", "the update is not a Debian package"},
      {"deb", "!<arch>\ndebian-binary", "the update is not a Debian package"},
      {"deb", appimage, "the update is not a Debian package"},
      {"rpm", rpm, nullptr},
      {"rpm", deb, "the update is not an RPM package"},
      {"rpm", "", "the update is not an RPM package"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.bytes.substr(0, 12));
    Status s = check_package_type(c.type, bytes_of(c.bytes));
    if (c.error) {
      EXPECT_EQ(s.error(), c.error);
    } else {
      EXPECT_TRUE(s.ok()) << s.error();
    }
  }
}

// The buffer keeps its bytes as it grows, and moving it hands them over.
TEST(PackageBytes, GrowsKeepingItsBytes) {
  // reserve makes room, the test writes through data(), and grow commits that many bytes to
  // size().
  PackageBytes bytes;
  ASSERT_TRUE(bytes.reserve(10));
  std::memcpy(bytes.data(), "0123456789", 10);
  bytes.grow(10);
  ASSERT_TRUE(bytes.reserve(std::size_t{8} << 20));
  EXPECT_GE(bytes.capacity(), std::size_t{8} << 20);
  bytes.data()[(std::size_t{8} << 20) - 1] = 'z';
  // Worked numbers: size is 10 after the first grow. Growing by 8 MiB - 10 brings it to exactly
  // 8388608, and the 'z' written at index 8388607 becomes the last byte.
  bytes.grow((std::size_t{8} << 20) - 10);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 10), "0123456789");
  PackageBytes moved = std::move(bytes);
  EXPECT_EQ(moved.size(), std::size_t{8} << 20);
  EXPECT_EQ(moved.data()[moved.size() - 1], 'z');
  // An impossible reservation fails with a message and leaves the existing bytes in place.
  Status refused = moved.reserve(SIZE_MAX);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the update package does not fit in memory");
  EXPECT_EQ(std::string(moved.begin(), moved.begin() + 10), "0123456789");
}

TEST(ReplaceAppImage, RenamesANewFileWithTheModeOverTheImage) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(::testing::TempDir()) / "zelvane-appimage-test";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path image = dir / "Zelvane.AppImage";
  { std::ofstream(image) << "old"; }
  // Mode 0740 on the old image must survive the replacement.
  fs::permissions(image, fs::perms::owner_all | fs::perms::group_read);
  const std::vector<uint8_t> bytes = {'n', 'e', 'w'};

  ASSERT_TRUE(replace_appimage(image.string(), bytes).ok());
  std::ifstream in(image);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
  EXPECT_EQ(fs::status(image).permissions(), fs::perms::owner_all | fs::perms::group_read);
  // Exactly one entry remains in the folder, so no temporary file is left next to the image.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  // Replacing a file that does not exist fails and creates nothing.
  EXPECT_FALSE(replace_appimage((dir / "missing").string(), bytes).ok());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zelvane::platform
