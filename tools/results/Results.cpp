/*
 * Reads a results file strictly, one detection per non-blank line, and derives from such lines the
 * score threshold that leaves a wanted average number of boxes per picture. The two functions
 * share no state: the threshold works on the parsed lines and a set of picture ids.
 */
#include "tools/results/Results.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "tools/support/ToolSupport.h"

namespace partdet::tools {

std::vector<ResultLine> readResultsFile(const std::string& path) {
    std::vector<std::string> lines = readLines(path);
    std::vector<ResultLine> results;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::vector<std::string> f = splitWords(lines[i]);
        // Blank lines are the only ones skipped; a line starting with '#' is parsed as data.
        if (f.empty()) continue;
        std::string where = path + ":" + std::to_string(i + 1) + ": ";
        if (f.size() != 6)
            throw ToolError(where + "expected 6 fields \"<id> <score> <x1> <y1> <x2> <y2>\", found " +
                            std::to_string(f.size()));
        ResultLine r;
        r.id = f[0];
        r.lineNumber = static_cast<int>(i + 1);
        double* targets[5] = {&r.score, &r.x1, &r.y1, &r.x2, &r.y2};
        for (int k = 0; k < 5; ++k)
            if (!parseDouble(f[static_cast<size_t>(k) + 1], *targets[k]))
                throw ToolError(where + "'" + f[static_cast<size_t>(k) + 1] + "' is not a number");
        if (!std::isfinite(r.score) || !std::isfinite(r.x1) || !std::isfinite(r.y1) || !std::isfinite(r.x2) ||
            !std::isfinite(r.y2))
            throw ToolError(where + "score and coordinates must be finite numbers");
        results.push_back(r);
    }
    return results;
}

double scoreCutForBoxesPerPicture(const std::vector<ResultLine>& results, const std::set<std::string>& ids,
                                  double perPicture, size_t& ranked) {
    std::vector<double> scores;
    for (const ResultLine& r : results)
        if (ids.count(r.id)) scores.push_back(r.score);
    ranked = scores.size();
    if (scores.empty()) return 0.0;
    // Pictures without detections count too: 10 ids at 1.5 boxes give n = 15.
    size_t n = std::max<size_t>(1, static_cast<size_t>(std::lround(perPicture * static_cast<double>(ids.size()))));
    n = std::min(n, scores.size());
    // Puts the n-th largest score at index n - 1 without a full sort. Ties can keep more than n:
    // scores 5, 3, 3, 1 with n = 2 give 3, which keeps three.
    std::nth_element(scores.begin(), scores.begin() + static_cast<std::ptrdiff_t>(n - 1), scores.end(),
                     std::greater<double>());
    return scores[n - 1];
}

}  // namespace partdet::tools
