// The smallest C++ program that prints a line: the start-up baseline.
#include <cstdio>
int main() {
  std::puts("trivial v0");
  return 0;
}
