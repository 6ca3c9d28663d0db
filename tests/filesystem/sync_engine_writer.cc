// A helper program for the remote-change tests: another process that changes the drive database
// the way the sync engine applies the server's changes, while a file-system core in the test
// process looks on. It runs one change and exits 0, or prints the error and exits 1:
//
//   sync_engine_writer <file> delete <id>             the server deleted node <id>
//   sync_engine_writer <file> version <id> <version>  node <id> has a new version
//   sync_engine_writer <file> rename <id> <name>      node <id> has a new name
//   sync_engine_writer <file> add <parent id> <name>  a new file "<name>" (id "<name>-id")

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>

#include "Varnel/models/drive_node.h"
#include "Varnel/store/drive_database.h"

namespace {

using varnel::DriveDatabase;
using varnel::DriveNode;

DriveNode serverNode(const DriveDatabase& database, const std::string& id) {
  std::optional<varnel::NodeRecord> row = database.nodeById(id);
  if (!row || !row->driveNode()) throw std::runtime_error("no server node " + id);
  return *row->driveNode();
}

void run(const DriveDatabase& database, const std::string& change, const std::string& first,
         const std::string& second) {
  DriveNode node = serverNode(database, first);
  if (change == "add") {
    node.parentId = first;
    node.id = second + "-id";
    node.type = varnel::DriveNodeType::file;
    node.versionId = second + "-v1";
  }
  if (change == "delete") node.deleted = true;
  if (change == "version") node.versionId = second;
  if (change == "rename" || change == "add") node.name = second;
  node.seq += 1;
  database.applyRemote(node);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    std::fprintf(stderr, "usage: %s <file> delete|version|rename|add <id> [<value>]\n", argv[0]);
    return 2;
  }
  try {
    auto database = DriveDatabase::open(std::string(argv[1]));
    run(*database, argv[2], argv[3], argc == 5 ? argv[4] : "");
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: %s\n", argv[2], error.what());
    return 1;
  }
  return 0;
}
