/*
 * Builds shell command lines for the tools, runs them through std::system and hands back exit
 * status and console text. The arguments pass through quote, and the output goes to files in a
 * scratch folder that lasts for a single call. Small writers make the inputs, a gradient picture
 * and a tiny valid model, and two byte checks tell JPEG from PNG output by the first bytes of the
 * file. Folder locations come from macros that the build must define.
 */
#pragma once
// Helpers for the tests that run the companion tools as programs.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "features/Image.h"
#include "data/Annotations.h"
#include "features/ImageIO.h"
#include "model/ModelFile.h"
#include "tests/support/ModelBuilders.h"
#include "tests/support/Files.h"
#include "tests/support/TempDir.h"

namespace toolstest {

namespace fs = std::filesystem;

inline fs::path fixtureDir() { return fs::path(PARTDET_TEST_DATA_DIR) / "tools"; }
inline fs::path sharedDataDir() { return fs::path(PARTDET_SHARED_DATA_DIR); }
inline fs::path toolPath(const std::string& tool) { return fs::path(PARTDET_TOOLS_DIR) / tool; }

// Single quotes keep the shell from expanding anything inside. A quote in the text closes the run,
// adds an escaped quote and opens a new run: a'b becomes 'a'\''b'. An empty string becomes '', so
// it still counts as an argument.
inline std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

using partdet::testing::readFile;
using partdet::testing::TempDir;
using partdet::testing::writeFile;

struct RunResult {
    bool exited = false;  // ended normally (not by a signal)
    int status = -1;
    std::string out, err;
};

// Runs a tool with the given arguments (in `cwd` when given), capturing its
// standard output and error; `input`, when given, is its standard input.
inline RunResult runTool(const std::string& tool, const std::vector<std::string>& args, const fs::path& cwd = {},
                         const std::optional<std::string>& input = std::nullopt) {
    // Must outlive the reads at the end of the function, because its destructor deletes the
    // captured files.
    const TempDir capture("tools-run");
    std::string cmd;
    // With && the tool does not start when the folder cannot be entered; the status is then that
    // of cd.
    if (!cwd.empty()) cmd += "cd " + quote(cwd.string()) + " && ";
    cmd += quote(toolPath(tool).string());
    for (const std::string& a : args) cmd += " " + quote(a);
    if (input) {
        writeFile(capture / "in", *input);
        cmd += " <" + quote((capture / "in").string());
    }
    cmd += " >" + quote((capture / "out").string()) + " 2>" + quote((capture / "err").string());
    int raw = std::system(cmd.c_str());
    RunResult r;
    // When the shell could not be started or was ended by a signal, the result keeps exited false
    // and status -1.
    if (raw != -1 && WIFEXITED(raw)) {
        r.exited = true;
        r.status = WEXITSTATUS(raw);
    }
    r.out = readFile(capture / "out");
    r.err = readFile(capture / "err");
    return r;
}

// A small colour picture with a gradient, written by extension.
inline void makePicture(const fs::path& path, int width, int height) {
    fs::create_directories(path.parent_path());
    partdet::Image image(width, height, 1, 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Red runs from 0 in the first column to 255 in the last; max(..., 1) avoids a
            // division by zero for a picture one pixel wide.
            image(x, y, 0, 0) = (x * 255) / std::max(width - 1, 1);
            image(x, y, 0, 1) = (y * 255) / std::max(height - 1, 1);
            image(x, y, 0, 2) = 128;
        }
    ASSERT_TRUE(partdet::saveImageFile(path.string(), image)) << path;
}

// A model of one view: two 4 x 3 roots, each with one 2 x 2 part at twice the
// resolution, or without parts (its pyramid then has no extra octave).
inline void writeSmallModel(const fs::path& path, double globalBias = 0.0, double threshold = -0.5,
                            bool withParts = true) {
    partdet::PartModel m;
    // Nodes 0 and 1 are the roots, nodes 2 and 3 their parts; i % 2 pairs part 2 with root 0 and
    // part 3 with root 1, as the children lists below do.
    const int nodes = withParts ? 4 : 2;
    m.nodes.resize(static_cast<size_t>(nodes));
    for (int i = 0; i < nodes; ++i) {
        const bool root = i < 2;
        partdet::ModelNode& n = m.nodes[static_cast<size_t>(i)];
        n = partdet::testing::makeNode(i, root ? 0 : 1, i % 2, root ? 4 : 2, root ? 3 : 2);
        // Sets every seventh weight to a value from -0.03 to 0.09: index 0 gets -0.03, index 7
        // gets 0.04, index 14 gets -0.02.
        for (int k = 0; k < n.hogCount; k += 7) n.hogWeights[static_cast<size_t>(k)] = 0.01 * (k % 13) - 0.03;
        if (n.level == 1) {
            n.anchorX = 3;
            n.anchorY = 2;
            n.shapeCount = 4;
            n.shapeWeights = {0.1, 0.0, 0.1, 0.0};
        }
    }
    if (withParts) {
        m.nodes[0].children = {2};
        m.nodes[1].children = {3};
    }
    m.groups.resize(1);
    m.groups[0].nodeIds = {0, 1};
    m.groups[0].scanGroup = 0;
    m.componentCount = 2;
    m.componentView = {0, 0};
    m.levelCount = withParts ? 2 : 1;
    m.levelOctave = withParts ? std::vector<int>{0, 1} : std::vector<int>{0};
    m.globalBias = globalBias;
    m.threshold = threshold;
    partdet::writeModelFile(m, path.string());
}

inline bool startsWithJpegMarker(const fs::path& path) {
    std::string head = readFile(path).substr(0, 3);
    // The size test comes first, so a file shorter than three bytes gives false instead of an
    // access past its end.
    return head.size() == 3 && static_cast<unsigned char>(head[0]) == 0xFF &&
           static_cast<unsigned char>(head[1]) == 0xD8 && static_cast<unsigned char>(head[2]) == 0xFF;
}

inline bool startsWithPngSignature(const fs::path& path) { return readFile(path).substr(0, 8) == "\x89PNG\r\n\x1a\n"; }

}  // namespace toolstest
