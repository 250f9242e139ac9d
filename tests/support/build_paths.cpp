#include "support/build_paths.hpp"

#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

namespace test_support {

namespace fs = std::filesystem;

namespace {

build_paths read_build_paths()
{
    const fs::path file = fs::read_symlink("/proc/self/exe").parent_path() / "build_paths.txt";
    std::ifstream in(file);
    if (!in) {
        throw std::runtime_error("cannot read " + file.string());
    }
    std::map<std::string, fs::path> lines;
    for (std::string line; std::getline(in, line);) {
        if (const auto eq = line.find('='); eq != std::string::npos) {
            lines[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    const auto get = [&](const std::string& key) {
        const auto it = lines.find(key);
        if (it == lines.end()) {
            throw std::runtime_error(file.string() + " has no " + key);
        }
        return it->second;
    };
    return {.source_dir = get("source_dir"),
            .program = get("program"),
            .stop_shim = get("stop_shim"),
            .powercut_fs = get("powercut_fs")};
}

} // namespace

const build_paths& built()
{
    static const build_paths paths = read_build_paths();
    return paths;
}

} // namespace test_support
