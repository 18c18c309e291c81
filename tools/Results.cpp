/*
 * Turns a results file into records in file order, skipping blank lines and throwing at the first
 * malformed one, so a caller gets the complete list or none.
 */
#include "tools/Results.h"

#include <cmath>

#include "tools/ToolSupport.h"

namespace partdet::tools {

std::vector<ResultLine> readResultsFile(const std::string& path) {
    std::vector<std::string> lines = readLines(path);
    std::vector<ResultLine> results;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::vector<std::string> f = splitWords(lines[i]);
        if (f.empty()) continue;
        // Blank lines are counted as well, so the number matches the file.
        std::string where = path + ":" + std::to_string(i + 1) + ": ";
        if (f.size() != 6)
            throw ToolError(where + "expected 6 fields \"<id> <score> <x1> <y1> <x2> <y2>\", found " +
                            std::to_string(f.size()));
        ResultLine r;
        r.id = f[0];
        r.lineNumber = static_cast<int>(i + 1);
        // Same order as the fields after the id: target k takes field k + 1.
        double* targets[5] = {&r.score, &r.x1, &r.y1, &r.x2, &r.y2};
        for (int k = 0; k < 5; ++k)
            if (!parseDouble(f[static_cast<size_t>(k) + 1], *targets[k]))
                throw ToolError(where + "'" + f[static_cast<size_t>(k) + 1] + "' is not a number");
        // Checked apart from parsing, so an infinite or NaN value cannot reach later comparisons
        // of scores.
        if (!std::isfinite(r.score) || !std::isfinite(r.x1) || !std::isfinite(r.y1) || !std::isfinite(r.x2) ||
            !std::isfinite(r.y2))
            throw ToolError(where + "score and coordinates must be finite numbers");
        results.push_back(r);
    }
    return results;
}

}  // namespace partdet::tools
