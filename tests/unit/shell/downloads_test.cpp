/*
 * Checks choose_download_path, which picks where a download is saved from the offered path, an
 * optional folder and a predicate telling which paths are taken. It also checks the JSON sent when
 * a download ends and the UTF-8 check that names must pass. Taken answers that predicate from a
 * plain set of paths, so no files are touched.
 */
#include "src/downloads.h"
#include "platform/url/utf8.h"

#include <gtest/gtest.h>

#include <set>

namespace zelvane {
namespace {

namespace fs = std::filesystem;

struct Taken {
  std::set<fs::path> paths;
  bool operator()(const fs::path& p) const { return paths.contains(p); }
};

TEST(DownloadName, NumberedNamesSplitAtTheLastDot) {
  struct Case {
    const char* offered;
    const char* second;
    const char* third;
  } cases[] = {
      {"report.pdf", "report (2).pdf", "report (3).pdf"},
      {"archive.tar.gz", "archive.tar (2).gz", "archive.tar (3).gz"},
      {"README", "README (2)", "README (3)"},
      {".bashrc", ".bashrc (2)", ".bashrc (3)"},
      {".config.json", ".config (2).json", ".config (3).json"},
      {"notes.", "notes (2).", "notes (3)."},
  };
  // A numbered name inserts " (n)" before the last dot, counting from 2; a leading dot on its own
  // is no extension, and a trailing dot keeps an empty one.
  const fs::path dir = "/home/u/Downloads";
  for (const Case& c : cases) {
    // Only the plain name is taken at first, so the second choice is (2); adding it makes (3)
    // next.
    Taken taken{{dir / c.offered}};
    const fs::path offered = fs::path("/offered") / c.offered;
    EXPECT_EQ(choose_download_path(offered, dir, taken), dir / c.second) << c.offered;
    taken.paths.insert(dir / c.second);
    EXPECT_EQ(choose_download_path(offered, dir, taken), dir / c.third) << c.offered;
  }
}

TEST(DownloadName, FreeNamesFallbacksAndExhaustedNumbers) {
  const fs::path dir = "/d";
  Taken none;
  EXPECT_EQ(choose_download_path("/offered/a.txt", dir, none), dir / "a.txt");
  // No download folder: the offered one.
  EXPECT_EQ(choose_download_path("/offered/a.txt", std::nullopt, none), "/offered/a.txt");
  // A relative offered path also comes back unchanged.
  EXPECT_EQ(choose_download_path("a.txt", std::nullopt, none), "a.txt");
  // No usable name.
  for (const char* offered : {"/offered/", "/offered/..", "/offered/.", "/offered/\xff\xfe.bin",
                              "/offered/a\xc0\xaf", "/offered/\xed\xa0\x80"}) {
    // Names that give no usable file name all become download in the folder, which is numbered
    // like any other name when taken.
    EXPECT_EQ(choose_download_path(offered, dir, none), dir / "download") << offered;
  }
  Taken fallback{{dir / "download"}};
  EXPECT_EQ(choose_download_path("/offered/\xff", dir, fallback), dir / "download (2)");
  // Every number taken: the plain name.
  Taken all{{dir / "r.pdf"}};
  // Numbers run from 2 to 999; with all of them and the plain name taken, the plain name is
  // returned.
  for (int n = 2; n <= 999; ++n) all.paths.insert(dir / ("r (" + std::to_string(n) + ").pdf"));
  EXPECT_EQ(choose_download_path("/o/r.pdf", dir, all), dir / "r.pdf");
  all.paths.erase(dir / "r (999).pdf");
  // Freeing only 999 shows the search reaches the last number.
  EXPECT_EQ(choose_download_path("/o/r.pdf", dir, all), dir / "r (999).pdf");
}

// Whatever name the server suggests, the file lands directly in the chosen folder.
TEST(DownloadName, HostileNamesStayInTheFolder) {
  const fs::path dir = "/home/u/Downloads";
  const std::string long_name = std::string(300, 'a') + ".txt";
  std::string long_utf8 = "xx";
  for (int i = 0; i < 150; ++i) long_utf8 += "\xc3\xa9";  // é, two bytes each
  const std::string hostile[] = {
      "../../etc/passwd",
      "/etc/passwd",
      "..",
      ".",
      "a/../../b",
      "..\\..\\x.exe",
      "line\nbreak\x01\x1f.txt",
      "\x7f",
      long_name,
      long_utf8,
      "",
      "-rf",
      "~/x",
      "$HOME",
  };
  // Each hostile name, fresh and after three collisions, must yield a non-empty single component
  // directly in dir that is at most 255 bytes and valid UTF-8.
  for (const std::string& name : hostile) {
    for (int taken_count : {0, 3}) {
      // The platform offers the last component of the suggestion; the rule is checked on
      // the raw text joined to a folder as well.
      for (const fs::path& offered : {fs::path("/offered") / name, fs::path("/offered/" + name)}) {
        Taken taken;
        fs::path chosen = choose_download_path(offered, dir, taken);
        for (int i = 0; i < taken_count; ++i) {
          taken.paths.insert(chosen);
          chosen = choose_download_path(offered, dir, taken);
        }
        EXPECT_EQ(chosen.parent_path(), dir) << name;
        const std::string file = chosen.filename().string();
        EXPECT_NE(file, "..");
        EXPECT_NE(file, ".");
        EXPECT_FALSE(file.empty());
        EXPECT_LE(file.size(), 255u) << name;
        EXPECT_TRUE(url::is_valid_utf8(file)) << name;
      }
    }
  }
  // A long name keeps its extension and is cut on a character boundary.
  const fs::path chosen = choose_download_path(fs::path("/o") / long_name, dir, Taken{});
  // 300 a's plus .txt is 304 bytes; 66 a's are dropped, so the name is 238 bytes with its
  // extension kept.
  EXPECT_EQ(chosen.filename().string(), std::string(234, 'a') + ".txt");
  const std::string cut =
      choose_download_path(fs::path("/o") / long_utf8, dir, Taken{}).filename().string();
  // "xx" plus 150 two-byte characters is 302 bytes; the cut keeps 118 whole characters for 238
  // bytes and never splits one.
  EXPECT_EQ(cut.size(), 238u);  // "xx" and 118 of them
}

TEST(DownloadEvent, NameAndOkInKeyOrder) {
  EXPECT_EQ(download_event_data(fs::path("/d/report (2).pdf"), true).dump(),
            R"({"name":"report (2).pdf","ok":true})");
  EXPECT_EQ(download_event_data(fs::path("/d/x.bin"), false).dump(),
            R"({"name":"x.bin","ok":false})");
  // The name is null when there is no path or when the file name is not valid UTF-8; ok is
  // reported either way.
  EXPECT_EQ(download_event_data(std::nullopt, false).dump(), R"({"name":null,"ok":false})");
  EXPECT_EQ(download_event_data(fs::path("/d/\xff"), true).dump(), R"({"name":null,"ok":true})");
}

TEST(Utf8, WellFormedOnly) {
  EXPECT_TRUE(url::is_valid_utf8("plain \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"));
  for (const char* bad : {"\x80", "\xc0\x80", "\xe0\x80\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                          "\xf5\x80\x80\x80", "\xe2\x82"}) {
    EXPECT_FALSE(url::is_valid_utf8(bad)) << bad;
  }
}

}  // namespace
}  // namespace zelvane
