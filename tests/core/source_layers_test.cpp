// The source folders form layers: a folder includes headers of its own
// folder and of the folders below it only, as its library links them
// (CMakeLists.txt). core is the ground; features and model stand on core;
// data on both; detect on data; train on detect; app on train. tools/ may use
// every library and is not checked here.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The project root, two folders above tests/data.
fs::path projectRoot() { return fs::path(PARTDET_TEST_DATA_DIR).parent_path().parent_path(); }

const std::map<std::string, std::set<std::string>>& allowedBelow() {
    static const std::map<std::string, std::set<std::string>> below = {
        {"core", {}},
        {"features", {"core"}},
        {"model", {"core"}},
        {"data", {"core", "features", "model"}},
        {"detect", {"core", "features", "model", "data"}},
        {"train", {"core", "features", "model", "data", "detect"}},
        {"app", {"core", "features", "model", "data", "detect", "train"}},
    };
    return below;
}

// "file: #include line" for every project include of `folder` that reaches
// a folder it may not include.
std::vector<std::string> upwardIncludes(const std::string& folder) {
    static const std::regex include(R"(^\s*#\s*include\s*"([A-Za-z_]+)/)");
    const std::set<std::string>& allowed = allowedBelow().at(folder);
    std::vector<std::string> faults;
    for (const auto& entry : fs::directory_iterator(projectRoot() / folder)) {
        const std::string ext = entry.path().extension().string();
        if (ext != ".h" && ext != ".cpp") continue;
        std::ifstream in(entry.path());
        std::string line;
        std::smatch m;
        while (std::getline(in, line))
            if (std::regex_search(line, m, include)) {
                const std::string target = m[1];
                if (target != folder && allowedBelow().count(target) && !allowed.count(target))
                    faults.push_back(entry.path().filename().string() + ": " + line);
            }
    }
    return faults;
}

}  // namespace

TEST(SourceLayers, EachFolderIncludesOnlyItsOwnAndTheFoldersBelow) {
    ASSERT_TRUE(fs::is_directory(projectRoot() / "core")) << projectRoot();
    for (const auto& [folder, below] : allowedBelow()) {
        SCOPED_TRACE(folder);
        EXPECT_EQ(upwardIncludes(folder), std::vector<std::string>());
    }
}
