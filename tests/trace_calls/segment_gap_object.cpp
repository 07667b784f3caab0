// A small shared object whose segments lie 64 KiB apart: the loader leaves the space between
// them without access, so its constants end a page before memory that no read may enter.
extern "C" {
__attribute__((visibility("default"))) extern const char segmentGapConstants[];
__attribute__((visibility("default"))) extern char segmentGapData[];
const char segmentGapConstants[] = "constants of an object with gaps between its segments";
char segmentGapData[] = "data of an object with gaps between its segments";
}
