// partdet-import: turns a PASCAL VOC year folder or folders of "PASCAL
// Annotation Version 1.00" files or a COCO annotation file into partdet's
// dataset layout.

#include <iomanip>
#include <iostream>
#include <map>

#include "tools/coco/Coco.h"
#include "tools/dataimport/DatasetImport.h"
#include "tools/support/ToolSupport.h"

using namespace partdet::tools;

namespace {

// Printed on standard output when help is asked for, and appended to the errors about a missing or
// unknown sub-command or a wrong number of arguments.
const char* kUsage =
    "usage: partdet-import voc VOC_YEAR_DIR OUT_DIR [--class C] [--force] [--link]\n"
    "       partdet-import pascal1 ANNOTATION_DIR IMAGE_DIR OUT_DIR [--map LABEL=CLASS ...] [--force] [--link]\n"
    "       partdet-import coco ANNOTATIONS.json IMAGE_DIR OUT_DIR --class C [--force] [--link]\n"
    "\n"
    "Writes OUT_DIR/Images/<id>.jpg, OUT_DIR/Annotations/<id>.txt and list files:\n"
    "  voc      one <set>.txt per image set found in ImageSets/Main (train, val,\n"
    "           trainval, test). Class from <name>, sub-label from <pose>, extra flag\n"
    "           from <truncated>, exclude flag from <difficult>, the box corners as the\n"
    "           two points.\n"
    "           Also one training list <class>_<set>.txt per class (only C with\n"
    "           --class) and per set other than test: the set without the pictures\n"
    "           whose only objects of the class are difficult (label 0 in VOC's\n"
    "           ImageSets/Main/<class>_<set>.txt, else judged from the XML). Training\n"
    "           on the set list would take those pictures for negatives.\n"
    "  pascal1  all.txt with every annotation file (*.txt) of ANNOTATION_DIR; pictures\n"
    "           are found under IMAGE_DIR by the path in \"Image filename\" (or its base\n"
    "           name). --map LABEL=CLASS renames a source label (repeatable).\n"
    "  coco     all.txt with every picture of the file's \"images\" (found under IMAGE_DIR\n"
    "           by \"file_name\", identifier its stem), every object of every category\n"
    "           (class from the category's name, exclude flag from \"iscrowd\"), the\n"
    "           bbox [x, y, w, h] from 0 as the corners round(x)+1 .. round(x+w); the\n"
    "           training list C_all.txt: all.txt without the pictures whose only C\n"
    "           objects are crowds; coco-ids.txt with the image and category ids\n"
    "           (partdet-eval reads it to write and to score COCO results).\n"
    "Pictures that are not JPEG are converted to JPEG; JPEG pictures are copied\n"
    "unchanged (--link: hard-linked where possible).\n"
    "OUT_DIR must not exist unless --force is given.\n"
    "Exit status: 0 on success, 1 when the run fails, 2 for a usage fault.\n";

// Each sub-command checks its arguments and only fills plan and outDir; writing and reporting are
// shared afterwards. A usage fault therefore surfaces before this function starts any output to
// the dataset folder.
int run(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // The first list holds the options that carry a value, the second the plain switches. All
    // sub-commands share this scanner, so each branch has to refuse the options that do not apply
    // to it.
    ArgScanner scan(args, {"map", "class"}, {"force", "link"});
    if (scan.help()) {
        std::cout << kUsage;
        return 0;
    }
    const auto& pos = scan.positional();
    // The second argument, 2, is the exit status the usage text gives for usage faults.
    if (pos.empty()) throw ToolError(std::string("missing sub-command\n") + kUsage, 2);
    ImportPlan plan;
    CocoIds cocoIds;
    std::string outDir;
    if (pos[0] == "voc") {
        // The count includes the sub-command itself, so 3 means voc and two folders.
        if (pos.size() != 3) throw ToolError(std::string("voc needs VOC_YEAR_DIR OUT_DIR\n") + kUsage, 2);
        if (scan.has("map")) throw ToolError("--map applies to pascal1 only", 2);
        std::string onlyClass = scan.has("class") ? toLower(trim(scan.value("class"))) : "";
        // An empty onlyClass stands for "no --class given". A blank value must be refused here, or
        // it would be taken for a request for every class.
        if (scan.has("class") && onlyClass.empty()) throw ToolError("--class needs a class name", 2);
        plan = planVocImport(pos[1], onlyClass);
        outDir = pos[2];
    } else if (pos[0] == "pascal1") {
        if (pos.size() != 4)
            throw ToolError(std::string("pascal1 needs ANNOTATION_DIR IMAGE_DIR OUT_DIR\n") + kUsage, 2);
        std::map<std::string, std::string> classMap;
        for (const std::string& m : scan.values("map")) {
            // Splits at the first '=', so "a=b=c" maps label a to class "b=c". A missing sign,
            // "=x" and "x=" are rejected, which leaves neither side empty.
            size_t eq = m.find('=');
            if (eq == std::string::npos || eq == 0 || eq + 1 == m.size())
                throw ToolError("--map expects LABEL=CLASS, got '" + m + "'", 2);
            // A label given more than once keeps the value assigned last.
            classMap[m.substr(0, eq)] = m.substr(eq + 1);
        }
        if (scan.has("class")) throw ToolError("--class applies to voc and coco only", 2);
        plan = planPascal1Import(pos[1], pos[2], classMap);
        outDir = pos[3];
    } else if (pos[0] == "coco") {
        if (pos.size() != 4)
            throw ToolError(std::string("coco needs ANNOTATIONS.json IMAGE_DIR OUT_DIR\n") + kUsage, 2);
        if (scan.has("map")) throw ToolError("--map applies to pascal1 only", 2);
        std::string onlyClass = scan.has("class") ? toLower(trim(scan.value("class"))) : "";
        // One test covers both a missing --class and a blank one, since either leaves onlyClass
        // empty.
        if (onlyClass.empty()) throw ToolError("coco needs --class C", 2);
        // cocoIds is handed over along with the plan's inputs and is written out after the import;
        // the other sub-commands leave it unused.
        plan = planCocoImport(pos[1], pos[2], onlyClass, cocoIds);
        outDir = pos[3];
    } else {
        throw ToolError("unknown sub-command '" + pos[0] + "'\n" + kUsage, 2);
    }
    // Warnings come out before anything is written, so they are seen even if the import then
    // fails.
    printWarnings("partdet-import", plan.warnings);

    ImportSummary summary = writeImport(plan, outDir, scan.has("force"), scan.has("link"));
    // Has to follow writeImport: without --force the output folder must not exist beforehand, so
    // putting this file there first would break that rule.
    if (pos[0] == "coco") writeTextFile(outDir + "/" + CocoIdsFileName, formatCocoIds(cocoIds));

    std::cout << "pictures: " << summary.pictures << " (" << summary.copied << " JPEG copied, " << summary.converted
              << " converted to JPEG)\n";
    for (const auto& list : plan.lists)
        std::cout << "list " << list.first << ".txt: " << list.second.size() << " pictures\n";
    // These are the training lists. Each line reports how many pictures were dropped from the set
    // list, and an empty source means that the choice was made from the annotations and not from a
    // list file.
    for (const ClassList& list : plan.classLists) {
        std::cout << "list " << list.listName() << ".txt: " << list.ids.size() << " pictures, ";
        if (list.leftOut == 0)
            std::cout << "all of " << list.setName << ".txt\n";
        else
            std::cout << list.setName << ".txt without " << list.leftOut << " whose only " << list.className
                      << " objects are difficult ("
                      << (list.source.empty() ? "by their annotations" : list.source + " marks them 0") << ")\n";
    }
    // The widths 20, 9, 11, 11 and 10 are repeated in the rows below and must be changed together.
    // setw lasts for one item only, while left and right persist, so each row switches back to
    // left for the class name.
    std::cout << std::left << std::setw(20) << "class" << std::right << std::setw(9) << "objects" << std::setw(11)
              << "difficult" << std::setw(11) << "truncated" << std::setw(10) << "pictures" << "\n";
    for (const auto& c : summary.classes)
        std::cout << std::left << std::setw(20) << c.first << std::right << std::setw(9) << c.second.objects
                  << std::setw(11) << c.second.difficult << std::setw(11) << c.second.truncated << std::setw(10)
                  << c.second.pictures << "\n";
    std::cout << "(objects counts difficult ones too; training and scoring leave the difficult out)\n";
    return 0;
}

}  // namespace

// The value runTool returns becomes the exit status of the process. The lambda may capture argc
// and argv by reference because it is used only within this call.
int main(int argc, char** argv) {
    return runTool("partdet-import", [&] { return run(argc, argv); });
}
