// `qz_seeder <word> --<key>=<value>`: seeds a new cluster's state into the coordinator, rewrites a
// region's version, lists an entity's regions or moves a cluster to the space layout; the README
// lists the actions and exit codes.
#include <iostream>

#include "kv/tessaron/initcli/init_cliservice.h"

int main(int argc, char** argv) {
  return quarn::tarn::kv::qz::initcli::SeederMain(argc, argv, std::cout, std::cerr);
}
