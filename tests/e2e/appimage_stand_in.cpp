// Stands in for a newly installed AppImage: records beside itself, in "new-image-ran", that it ran
// and with which arguments. The tests write the AppImage type-2 magic into its ELF header.
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  const std::string self = argv[0];
  const std::string dir = self.substr(0, self.rfind('/') + 1);
  std::FILE* out = std::fopen((dir + "new-image-ran").c_str(), "w");
  if (!out) return 1;
  std::fputs(self.c_str(), out);
  for (int i = 1; i < argc; ++i) std::fprintf(out, " %s", argv[i]);
  std::fputc('\n', out);
  return std::fclose(out) == 0 ? 0 : 1;
}
