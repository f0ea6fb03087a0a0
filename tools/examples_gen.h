#pragma once
// The example plans of the repository's examples/ folder and their data
// files, written by the engine's own plan writer.
#include <string>
#include <vector>

namespace kvtools {

// The example plan files, by name, in the order written.
std::vector<std::string> example_plans();
// The data files the plans name, as paths below the repository root
// ("examples/data/...").
std::vector<std::string> example_data_files();

// Writes every example into root (the repository root, or any folder that
// stands in for it): the data files below root/examples/data, the plans in
// root/examples. 0, or -1 (logged) at the first failure.
int write_examples(const std::string& root);

}  // namespace kvtools
