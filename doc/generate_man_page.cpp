// Build step: writes the manual page from its template and the option tables
// that --help shows, so that the two never disagree.
#include <fstream>
#include <iostream>
#include <sstream>

#include "cli/manual_page.h"
#include "vouchctl/cli_options/command_line.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: " << argv[0] << " TEMPLATE OUTPUT\n";
    return 64;
  }
  std::ifstream in(argv[1]);
  std::stringstream pageTemplate;
  pageTemplate << in.rdbuf();
  if (!in) {
    std::cerr << argv[0] << ": cannot read " << argv[1] << "\n";
    return 1;
  }
  std::ofstream out(argv[2], std::ios::trunc);
  out << vouchctl::platform::fillManualPage(vouchctl::commandLineParser(), pageTemplate.str());
  out.close();
  if (!out) {
    std::cerr << argv[0] << ": cannot write " << argv[2] << "\n";
    return 1;
  }
  return 0;
}
