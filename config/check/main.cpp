// product-check: applies every rule of the product configuration to a file, for the build and for packaging.
//
//   product-check FILE                 exit 0 when the file is valid, else 1 with the reason
//   product-check --placeholders FILE  also lists the fields that still hold placeholders (exit 0 either way)
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "config/product.hpp"

int main(int argc, char** argv) {
  bool placeholders = argc == 3 && std::string_view(argv[1]) == "--placeholders";
  if (argc != 2 && !placeholders) {
    std::fprintf(stderr, "usage: product-check [--placeholders] FILE\n");
    return 2;
  }
  const char* path = argv[argc - 1];
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "product-check: %s: не открывается\n", path);
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();
  auto p = product::Parse(text.str());
  if (!p) {
    std::fprintf(stderr, "product-check: %s: %s\n", path, p.error().Message().c_str());
    return 1;
  }
  if (placeholders) {
    for (const auto& field : product::Placeholders(*p)) std::printf("%s\n", field.c_str());
  }
  return 0;
}
