#include <cstdio>

int main() {
  std::puts("Zelvane");
  return 0;
}
