// Varnel/diagnostics/diagnostics_places.h
//
// The one place where the diagnostics learn the product's own process names and the Linux places
// of the facts they read: the crash-report folders, the system tools they run and the folders of
// the mount programs (the data folders that hold desktop entries are the base directory rules',
// user_directories.h). No other file of the diagnostics names a process, a tool or a system
// folder; tests hand the readers folders and tools of their own instead.

#ifndef VARNEL_DIAGNOSTICS_DIAGNOSTICS_PLACES_H_
#define VARNEL_DIAGNOSTICS_DIAGNOSTICS_PLACES_H_

#include <array>
#include <filesystem>
#include <string_view>
#include <vector>

namespace varnel::DiagnosticsPlaces {

// The processes whose crashes the diagnostics report: the product's own, by the names its
// processes carry in crash reports ("Brakken", "Quillbox", "Tolvane", "Saffel") and by the names
// of its Linux programs (the mount helper, its client and the mount program of its file-system
// type); and the system's services of the file system, by the names they carry in crash reports
// and FUSE's mount tools. Crash-report files start with one of these names and "-"; the system's
// crash reporter records a process by its executable's file name.
inline constexpr std::array<std::string_view, 12> crashProcessNames = {"Brakken",
                                                                       "Quillbox",
                                                                       "Tolvane",
                                                                       "Saffel",
                                                                       "fskitd",
                                                                       "fskit_agent",
                                                                       "FSKitModuleManagement",
                                                                       "tolvane",
                                                                       "tolvane-client",
                                                                       "mount.Brakken",
                                                                       "fusermount3",
                                                                       "mount.fuse3"};

// The folders that hold crash reports, the user's first: "quillbox/DiagnosticReports" in the
// user's state folder (when there is one, see userStateDirectory), then
// "/var/log/quillbox/DiagnosticReports". Read from the environment at each call.
std::vector<std::filesystem::path> crashReportFolders();

// systemd's tool for the crash records that systemd-coredump keeps in the journal.
inline constexpr std::string_view coredumpctlTool = "/usr/bin/coredumpctl";

// util-linux's tool that lists the loop devices and their backing files.
inline constexpr std::string_view losetupTool = "/usr/sbin/losetup";

// The tool that rebuilds the cache of a folder of desktop entries (desktop-file-utils).
inline constexpr std::string_view desktopDatabaseTool = "/usr/bin/update-desktop-database";

// The folders in which mount(8) looks for the mount program "mount.<type>" of a file-system type
// (util-linux's search path), in its order.
inline constexpr std::array<std::string_view, 3> mountProgramFolders = {"/sbin", "/sbin/fs.d",
                                                                        "/sbin/fs"};

}  // namespace varnel::DiagnosticsPlaces

#endif  // VARNEL_DIAGNOSTICS_DIAGNOSTICS_PLACES_H_
