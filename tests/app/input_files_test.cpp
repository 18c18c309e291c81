// Every reader of an input file (picture, list, annotation, model,
// Config.txt) refuses a FIFO and a directory at once instead of blocking on
// it or reading it as data.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "app/Config.h"
#include "data/Annotations.h"
#include "features/ImageIO.h"
#include "model/ModelFile.h"
#include "tests/support/TempDir.h"

namespace partdet {
namespace {

TEST(InputFiles, OnlyRegularFilesAreOpened) {
    testing::TempDir dir("input-kind");
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = dir.str();

    // Returns true when the reader refused the path.
    struct Reader {
        const char* name;
        std::function<bool(const std::string&)> refuses;
    };
    const std::vector<Reader> readers = {
        {"picture",
         [](const std::string& p) {
             Image image;
             std::string reason;
             return !decodeImageFile(p, image, &reason) && image.empty() && !reason.empty();
         }},
        {"picture size",
         [](const std::string& p) {
             int w = 0, h = 0;
             return !readImageSize(p, w, h);
         }},
        {"list",
         [](const std::string& p) {
             ImageList list;
             FileReadInfo info;
             return !readImageList(p, list, &info) && list.empty() && !info.fault.empty();
         }},
        {"annotation",
         [](const std::string& p) {
             Annotation a;
             FileReadInfo info;
             return !readAnnotation(a, p, &info) && a.objects.empty() && !info.fault.empty();
         }},
        {"model",
         [](const std::string& p) {
             PartModel m;
             try {
                 readModelFile(m, p, 0.0f);
             } catch (const ModelFileError& e) {
                 return std::string(e.what()).find("cannot be opened") != std::string::npos;
             }
             return false;
         }},
        {"Config.txt",
         [](const std::string& p) {
             RunParameters params;
             bool found = true;
             loadRunParameters(p, params, &found);
             ConfigFile config(p);
             return !found && !config.load() && !config.fault().empty();
         }},
    };
    // A reader that opened the FIFO would wait for a writer for ever.
    ::alarm(60);
    for (const Reader& r : readers) {
        SCOPED_TRACE(r.name);
        EXPECT_TRUE(r.refuses(fifo)) << "FIFO";
        EXPECT_TRUE(r.refuses(folder)) << "directory";
    }
    ::alarm(0);
}

}  // namespace
}  // namespace partdet
