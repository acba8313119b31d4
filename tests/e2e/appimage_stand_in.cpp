// Stands in for a newly installed AppImage: records beside itself, in "new-image-ran", that it ran
// and with which arguments. The tests write the AppImage type-2 magic into its ELF header.
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  const std::string self = argv[0];
  const std::string dir = self.substr(0, self.rfind('/') + 1);
  // Written aside and renamed, so a test that sees the file sees all of it.
  const std::string part = dir + ".new-image-ran.part";
  std::FILE* out = std::fopen(part.c_str(), "w");
  if (!out) return 1;
  std::fputs(self.c_str(), out);
  for (int i = 1; i < argc; ++i) std::fprintf(out, " %s", argv[i]);
  std::fputc('\n', out);
  if (std::fclose(out) != 0) return 1;
  return std::rename(part.c_str(), (dir + "new-image-ran").c_str()) == 0 ? 0 : 1;
}
