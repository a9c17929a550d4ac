// Directory snapshots: a recursive walk with lstat, digests of file bytes.
#include "common/tree.h"

#include "common/home.h"
#include "common/nginx_gateway.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace wexltest {

namespace {

// Records a directory tree as a sorted map from relative path to a content string, and compares
// two such maps. Walk recurses through the sorted names from ListDir using lstat, so links are
// recorded rather than followed; TreeSnapshot starts it at the root, and TreeChanges reports the
// paths that appear, vanish or change between two snapshots.
void Walk(const std::string &root, const std::string &rel, const std::vector<std::string> &skip,
          std::map<std::string, std::string> &out) {
    for (const std::string &name : ListDir(rel.empty() ? root : root + "/" + rel)) {
        std::string path = rel.empty() ? name : rel + "/" + name;
        bool skipped = false;
        // Skip entries are plain prefixes of the relative path: "cache" skips "cache/x" and also
        // "cache2".
        for (const std::string &s : skip) skipped = skipped || path.compare(0, s.size(), s) == 0;
        if (skipped) continue;
        std::string full = root + "/" + path;
        struct stat st;
        // An entry that vanished since the listing is skipped.
        if (lstat(full.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            // Directory keys end in "/", so a file replaced by a directory shows as one removal
            // and one addition.
            out[path + "/"] = "dir";
            Walk(root, path, skip, out);
        } else if (S_ISLNK(st.st_mode)) {
            char target[4096];
            ssize_t n = readlink(full.c_str(), target, sizeof target);
            // If readlink fails the value is just "link ".
            out[path] = "link " + std::string(target, n > 0 ? (size_t)n : 0);
        } else {
            // The mode keeps the permission, setuid, setgid and sticky bits, written in decimal:
            // 0755 appears as 493.
            out[path] = Sha256Hex(ReadFile(full)) + " " + std::to_string(st.st_mode & 07777);
        }
    }
}

}  // namespace

std::vector<std::string> ListDir(const std::string &dir) {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (!d) return names;
    while (struct dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

std::map<std::string, std::string> TreeSnapshot(const std::string &dir,
                                                const std::vector<std::string> &skip) {
    std::map<std::string, std::string> out;
    Walk(dir, "", skip, out);
    return out;
}

std::vector<std::string> TreeChanges(const std::map<std::string, std::string> &before,
                                     const std::map<std::string, std::string> &after) {
    std::vector<std::string> changes;
    for (const auto &b : before) {
        auto a = after.find(b.first);
        if (a == after.end())
            changes.push_back("removed " + b.first);
        else if (a->second != b.second)
            changes.push_back("changed " + b.first);
    }
    for (const auto &a : after)
        if (!before.count(a.first)) changes.push_back("added " + a.first);
    return changes;
}

}  // namespace wexltest
