// The bridge's docs against the commands and events the modules register: every one of them
// documented with the same arguments, nothing documented that the host does not have.
#include "main/command_registry.hpp"
#include "main/commands.hpp"
#include "main/direct_host.hpp"
#include "main/downloads.hpp"
#include "main/lan_sharing.hpp"
#include "main/main_window.hpp"
#include "main/web_links.hpp"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace dropwave::host {
namespace {

// The adjacent string literals join at compile time, so DROPWAVE_DOCS_DIR has to be defined as a
// quoted string.
const char* const kDocs[] = {DROPWAVE_DOCS_DIR "/host-bridge.md", DROPWAVE_DOCS_DIR "/direct-bridge.md"};

// One data row of a docs table. The file is kept so that a failure can name the document the row
// stands in.
struct Row {
  std::string file;
  std::vector<std::string> cells;
};

std::string trim(const std::string& s) {
  // The all-blank case has to be caught first: substr from npos would throw.
  const auto b = s.find_first_not_of(" \t");
  const auto e = s.find_last_not_of(" \t");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Drops the first character unread, so a line passed in must begin with a pipe. `| a | b |` gives
// "a" and "b": getline yields no empty cell after the closing pipe.
std::vector<std::string> cells_of(const std::string& line) {
  std::vector<std::string> cells;
  std::stringstream in(line.substr(1));
  std::string cell;
  while (std::getline(in, cell, '|')) cells.push_back(trim(cell));
  return cells;
}

// The rows of every table whose first column is headed `heading` (any case), in all the docs.
std::vector<Row> rows_headed(const std::string& heading) {
  std::vector<Row> rows;
  for (const char* path : kDocs) {
    std::ifstream in(path);
    EXPECT_TRUE(in) << "cannot read " << path;
    std::string line;
    // A line that does not begin with a pipe ends a table. `wanted` is set by each header row and
    // holds for the rows under it.
    bool in_table = false;
    bool wanted = false;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] != '|') {
        in_table = false;
        continue;
      }
      auto cells = cells_of(line);
      if (!in_table) {
        in_table = true;
        std::string first = cells.empty() ? "" : cells[0];
        // Only the docs' side is lower-cased, so `heading` has to be passed in lower case to
        // match.
        for (auto& ch : first) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        wanted = first == heading;
        continue;
      }
      // The line of dashes under a header is not a row of data.
      if (!wanted || line.find("---") != std::string::npos) continue;
      rows.push_back({path, std::move(cells)});
    }
  }
  return rows;
}

// `"name"` or `name` in backticks.
std::string name_in(const std::string& cell) {
  // Both ends must carry the same mark, and the size check keeps a lone quote from being taken as
  // both of them.
  if (cell.size() >= 2 && (cell.front() == '"' || cell.front() == '`') && cell.back() == cell.front())
    return cell.substr(1, cell.size() - 2);
  return cell;
}

// "`key`: type" for each argument, in order; "none" for no arguments.
std::vector<std::string> documented_args(const std::string& cell) {
  // The type alternatives mirror what ArgRule::doc_type() can produce, so a new form there needs
  // one here. `port`: 1..65535 comes out as "port: 1..65535"; words around a match are ignored.
  static const std::regex arg(R"(`(\w+)`: ((optional )?(string|array of strings|\d+\.\.\d+|"[^"]+"( or "[^"]+")*)))");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(cell.begin(), cell.end(), arg); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1].str() + ": " + (*it)[2].str());
  // A cell without a match is kept whole: "none" then equals what registered_args() gives for a
  // command without arguments, and other text shows up in the failure message.
  if (out.empty()) out.push_back(cell);
  return out;
}

std::vector<std::string> registered_args(const Command& c) {
  std::vector<std::string> out;
  for (const ArgRule& rule : c.args) out.push_back(rule.key + ": " + rule.doc_type());
  if (out.empty()) out.push_back("none");
  return out;
}

// Fills a registry from the modules, whose names, rules and events the tests read without running
// a handler. The member order matters: direct_ is built from staging_ and downloads_, and
// registry_ comes last so that its handlers go before the objects they point to.
class BridgeDocs : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(staging_.isValid());
    add_lan_commands(registry_, &lan_);
    downloads_.add_commands(registry_);
    add_link_commands(registry_);
    direct_.add_commands(registry_);
    MainWindow::add_commands(registry_, nullptr);
  }

  QTemporaryDir staging_;
  LanSharing lan_{"seat", "dropwave://app"};
  DownloadSaver downloads_;
  DirectHost direct_{staging_.path(), downloads_};
  CommandRegistry registry_;
};

// Goes both ways: each documented row must match a registered command, then each registered
// command must have been counted once.
TEST_F(BridgeDocs, EveryCommandWithItsArguments) {
  std::map<std::string, int> documented;
  for (const Row& row : rows_headed("command")) {
    ASSERT_GE(row.cells.size(), 2u) << row.file;
    const std::string name = name_in(row.cells[0]);
    SCOPED_TRACE(row.file + ": " + name);
    ++documented[name];
    const Command* c = registry_.find(name);
    if (!c) {
      ADD_FAILURE() << "documented, but no module registers it";
      continue;
    }
    EXPECT_EQ(documented_args(row.cells[1]), registered_args(*c));
  }
  for (const Command& c : registry_.commands()) {
    // operator[] makes a missing name count 0, so an undocumented command fails here just as one
    // documented twice does.
    EXPECT_EQ(documented[c.name], 1) << c.name << ": registered, documented " << documented[c.name] << " times";
  }
}

// The same two-way check for events, by name alone: their payloads are not compared.
TEST_F(BridgeDocs, EveryEvent) {
  std::map<std::string, int> documented;
  for (const Row& row : rows_headed("event")) {
    const std::string name = name_in(row.cells.at(0));
    ++documented[name];
    EXPECT_TRUE(registry_.declares(HostEvent{name}))
        << row.file << ": " << name << " documented, but no module sends it";
  }
  for (HostEvent e : registry_.events()) {
    const std::string name(e.name);
    EXPECT_EQ(documented[name], 1) << name << ": sent, documented " << documented[name] << " times";
  }
}

}  // namespace
}  // namespace dropwave::host
