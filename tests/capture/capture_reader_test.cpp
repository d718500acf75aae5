/*
 * Checks how a capture is put together from files on disk: a header with its frame files, or a
 * single colour photograph. The load tests write real files into a TempDir, run the loader on the
 * path, then compare the returned capture, the text of the exception and the log records. The name
 * tests cover the helpers that tie a header to its frame files, because the load depends on their
 * agreement. A LogCapture has to be alive before the call whose records it is asked about. The
 * photograph tests also depend on a global factory, which ColorScope sets and clears.
 */
#include "capture/capture_reader.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include "core/errors.h"
#include "core/paths.h"
#include "support/capture_writer.h"
#include "support/fake_measurements.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vx {
namespace {

using test::constant_frame;
using test::LogCapture;
using test::SyntheticCapture;
using test::TempDir;

// Keeps the order of its input, so comparing the result with a literal list checks the sorting as
// well as the selection.
std::vector<std::string> names_of(const std::vector<std::filesystem::path>& files) {
  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(f.filename().string());
  return names;
}

// A header of 2 x 3 frames with the given sections done.
SyntheticCapture capture_with(std::vector<std::string> done, std::string name = "E1P1N1") {
  SyntheticCapture c;
  c.name = std::move(name);
  c.set("TimeStamp", "45292.5").size(2, 3);
  // The prefix becomes part of a header key: "DkOjip" gives "DkOjipMeasDone" = "1". The loader
  // reports these sections under other codes: DkOjip asks for a PSD file, LtOjip for PSL, Clr for
  // CLR and Npq for NPQ.
  for (const auto& prefix : done) c.set(prefix + "MeasDone", "1");
  return c;
}

// Adds a file holding one 2 x 3 frame, the size capture_with puts in the header. The value fills
// the frame, so a later pixel read shows which file was loaded. It changes the caller's object and
// returns a reference to it.
SyntheticCapture& with_file(SyntheticCapture& c, const std::string& code, int value = 1) {
  return c.add_frames(code, {constant_frame(2, 3, value)});
}

// Runs f and turns the expected exception into its message. E has to be spelled out by the caller,
// since it cannot be deduced from the argument. Only E and types derived from it are caught;
// another exception type escapes and fails the test. When nothing is thrown, the returned marker
// matches none of the expected messages, so a missing failure shows up in the comparison.
template <class E>
std::string failure_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "<no failure>";
}

TEST(CaptureReaderNames, CommonPartOfTheHeaderName) {
  // The match ignores case but the part keeps the case of the file name. A usual part ends at the
  // next single underscore, so "HDR_E12P3N45_D01_20240105.INF" gives "E12P3N45", while the double
  // underscore in "HDR_E1P2N3__x.INF" leaves the whole rest as the part. Text before HDR_, an
  // empty part or another extension gives nullopt.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"HDR_E12P3N45_D01_20240105.INF", "E12P3N45"},
      {"HDR_E12P3N45.inf", "E12P3N45"},
      {"hdr_e1p2n3.Inf", "e1p2n3"},
      {"HDR_RUN7.INF", "RUN7"},
      {"HDR_E1P2N3__x.INF", "E1P2N3__x"},
      {"7HDR_RUN.INF", std::nullopt},
      {"HDR_.INF", std::nullopt},
      {"HDR_E1P1N1.txt", std::nullopt},
  };
  for (const auto& [name, part] : cases) EXPECT_EQ(_extract_common_part(name), part) << name;

  // The type is the text before the first underscore, in upper case. A name without an underscore
  // has no type.
  EXPECT_EQ(_extract_measurement_type_from_dat_filename("psd_e1.dat"), "PSD");
  EXPECT_EQ(_extract_measurement_type_from_dat_filename("Clr_E1_x.DAT"), "CLR");
  EXPECT_EQ(_extract_measurement_type_from_dat_filename("nothing.DAT"), std::nullopt);
}

TEST(CaptureReaderNames, RelatedFrameFilesSortedByName) {
  TempDir dir;
  // Only three of these belong to E12P3N45. The others each miss in one way: a longer number, a
  // trailing underscore with nothing after it, another capture, a hyphen, an empty prefix, a "$"
  // in the prefix, or a further extension after .DAT.
  for (const char* f :
       {"PSD_E12P3N45_D01_20240105.DAT", "psd_e12p3n45.dat", "PSD_E12P3N450.DAT",
        "PSD_E12P3N45_.DAT", "PSD_E1P1N1.DAT", "PSD-E12P3N45.DAT", "CLR_E12P3N45.DAT",
        "_E12P3N45.DAT", "P$D_E12P3N45.DAT", "PSD_E12P3N45.DAT.bak"}) {
    test::write_file(dir / f, "");
  }
  // The name fits the pattern, so only the check for a regular file keeps this directory out of
  // the result.
  std::filesystem::create_directory(dir / "PSL_E12P3N45.DAT");
  // The order ignores case. "psd_e12p3n45.dat" precedes "PSD_E12P3N45_D01_20240105.DAT" because
  // "." sorts before "_"; plain byte order would put the upper-case name first.
  EXPECT_EQ(names_of(_find_related_dat_files(dir.path(), "E12P3N45")),
            (std::vector<std::string>{"CLR_E12P3N45.DAT", "psd_e12p3n45.dat",
                                      "PSD_E12P3N45_D01_20240105.DAT"}));

  // The common part matches literally.
  test::write_file(dir / "PSD_run(1).DAT", "");
  // Used as a regular expression, "run(1)" would match "run1" and pick this file instead of the
  // one with parentheses.
  test::write_file(dir / "PSD_run1.DAT", "");
  EXPECT_EQ(names_of(_find_related_dat_files(dir.path(), "run(1)")),
            (std::vector<std::string>{"PSD_run(1).DAT"}));
}

// The types listed for a header are those of the frame files a load finds.
TEST(CaptureReaderNames, FrameFileTypesAreThoseOfTheFilesALoadFinds) {
  TempDir dir;
  for (const char* f :
       {"PSD_E12P3N45_D01_20240105.DAT", "psl_e12p3n45.dat", "PSD_E12P3N450.DAT",
        "PSD_E12P3N45_.DAT", "PSD_E1P1N1.DAT", "PSD-E12P3N45.DAT", "CLR_E12P3N45.DAT",
        "_E12P3N45.DAT", "P$D_E12P3N45.DAT", "PSD_E12P3N45.DAT.bak", "NPQ_E12P3N45_a_b.DAT",
        "PSD_E12P3N45_D02.DAT", "PSD_run(1).DAT", "PSD_run1.DAT", "SPC_x__y.DAT", "SPC_x_.DAT",
        "CHL_x.DAT"}) {
    test::write_file(dir / f, "");
  }
  std::filesystem::create_directory(dir / "PSL_E1P1N1.DAT");
  // Results are matched to these by index. Entry 5 has no frame files in an existing directory,
  // and entry 6 lies in a directory that was not created.
  const std::vector<std::filesystem::path> headers = {dir / "HDR_E12P3N45_D01_20240105.INF",
                                                      dir / "hdr_e1p1n1.inf",
                                                      dir / "HDR_run(1).INF",
                                                      dir / "HDR_x_.INF",
                                                      dir / "HDR_x.INF",
                                                      dir / "HDR_E9P9N9.INF",
                                                      dir.path() / "missing" / "HDR_E1P1N1.INF"};
  const std::vector<std::vector<std::string>> types = frame_file_types(headers);
  // Has to stop the test on a mismatch, because the checks below index types by the positions in
  // headers.
  ASSERT_EQ(types.size(), headers.size());
  // Fixed by hand, so the test does not rest only on the loop below, which builds its expectation
  // from the other helpers. PSD has two matching files here, D01 and D02, yet is listed once.
  EXPECT_EQ(types[0], (std::vector<std::string>{"CLR", "NPQ", "PSD", "PSL"}));
  for (size_t i = 0; i < headers.size(); ++i) {
    // Rebuilds the expected list step by step: the common part, or the header's stem when there is
    // none, then the related files, then their types.
    const std::optional<std::string> part = _extract_common_part(headers[i].filename().string());
    std::vector<std::string> expected;
    for (const auto& f : _find_related_dat_files(headers[i].parent_path(),
                                                 part.value_or(headers[i].stem().string()))) {
      // The dereference requires that each file found by the search has a prefix before an
      // underscore.
      const std::string code = *_extract_measurement_type_from_dat_filename(f.filename().string());
      // Drops repeats but keeps the order in which types first appear, which is the file name
      // order of the search.
      if (std::find(expected.begin(), expected.end(), code) == expected.end()) {
        expected.push_back(code);
      }
    }
    EXPECT_EQ(types[i], expected) << headers[i];
  }
  // Both cases give an empty list. For the directory that does not exist this also means that no
  // exception comes out, so one bad header cannot spoil the types of the others.
  EXPECT_TRUE(types[5].empty());
  EXPECT_TRUE(types[6].empty());
}

TEST(CaptureReaderNames, MissingAndExtraTypes) {
  // The repeated PSD is satisfied by a single file. The missing types keep the order of the
  // request, the two ADP files are reported as one extra type whatever their case, and a name
  // without a type counts as neither.
  const auto [missing, extra] = _validate_measurements_availability(
      {"PSD", "PSL", "CLR", "PSD"}, {"PSD_a.DAT", "adp_a.DAT", "ADP_b.DAT", "noprefix.DAT"});
  EXPECT_EQ(missing, (std::vector<std::string>{"PSL", "CLR"}));
  EXPECT_EQ(extra, (std::vector<std::string>{"ADP"}));
}

TEST(CaptureReaderLoad, LoadsEveryCompletedMeasurement) {
  TempDir dir;
  SyntheticCapture c = capture_with({"DkOjip", "Clr"});
  with_file(c, "PSD", 5);
  with_file(c, "CLR", 7);
  c.add_frames("PSD", {constant_frame(2, 3, 1)});
  // Replaces the default file name, so this PSD file belongs to E1P1N2. If the load took it as
  // well, the PSD pixel could read 1 instead of 5. The name has to change before write, which puts
  // the files on disk.
  c.files.back().file_name = "PSD_E1P1N2.DAT";  // another capture's file
  const auto hdr = c.write(dir.path());
  const std::string path = path_text(hdr);

  LogCapture log;
  const auto capture = load_capture_group(hdr);
  EXPECT_EQ(capture->name(), "E1P1N1");
  // Measurements follow the order of the sorted frame files, not of the header, whose order is PSD
  // then CLR.
  EXPECT_EQ(capture->get_measurement_types(), (std::vector<std::string>{"CLR", "PSD"}));
  ASSERT_NE(capture->header(), nullptr);
  // Both point to the same header object, so the measurement and the capture cannot disagree on
  // header values.
  EXPECT_EQ(capture->get_measurement("PSD")->header(), capture->header());
  EXPECT_EQ(capture->get_measurement("PSD")->filepath(), path_text(dir / "PSD_E1P1N1.DAT"));
  EXPECT_EQ(&capture->get_measurement("PSD")->logger(), &vx::logger);
  EXPECT_EQ(capture->get_image("PSD", "F0")->at(1, 2), 5);
  EXPECT_EQ(capture->get_image("CLR", "F0")->at(0, 0), 7);

  // The completed measurements appear in header order, while the files and the loaded measurements
  // appear in file name order.
  const std::vector<std::string> expected_info = {
      "INFO: Loading capture set from: " + path,
      "INFO: Found completed measurements: ['PSD', 'CLR']",
      "INFO: Extracted common part: E1P1N1",
      "INFO: Found 2 related DAT files: ['CLR_E1P1N1.DAT', 'PSD_E1P1N1.DAT']",
      "INFO: Validation passed: All 2 required measurements have corresponding DAT files",
      "INFO: Successfully loaded CLR measurement",
      "INFO: Successfully loaded PSD measurement",
      "INFO: Successfully created capture set 'E1P1N1' with 2/2 measurements: ['CLR', 'PSD']"};
  // Gathers all INFO records in order and compares the whole list, so an added, dropped or moved
  // message fails the test. DEBUG records are left out and checked one at a time below.
  std::vector<std::string> info;
  for (const auto& r : log.records())
    if (r.rfind("INFO: ", 0) == 0) info.push_back(r);
  EXPECT_EQ(info, expected_info);
  // The count depends on what capture_with sets: one more completed section would add one more
  // key.
  EXPECT_TRUE(log.has("DEBUG", "Loaded header with 5 keys"));
  EXPECT_TRUE(
      log.has("DEBUG", "Loading PSD measurement from " + path_text(dir / "PSD_E1P1N1.DAT")));

  // Every way in loads the same.
  EXPECT_EQ(create_capture_reader()(hdr)->str(), capture->str());
  EXPECT_EQ(get_default_capture_reader()(hdr)->str(), capture->str());
  EXPECT_EQ(load_capture_from_inf(hdr)->str(), capture->str());
}

TEST(CaptureReaderLoad, PathAndHeaderFailures) {
  TempDir dir;
  const auto missing = dir / "HDR_E1P1N1.INF";
  EXPECT_EQ(failure_text<FileNotFoundError>([&] { load_capture_group(missing); }),
            "INF file not found: " + path_text(missing));

  // The file exists, so its extension is the only thing wrong with it.
  test::write_file(dir / "HDR_E1P1N1.txt", "TimeStamp=1.5\n");
  EXPECT_EQ(failure_text<ValueError>([&] { load_capture_group(dir / "HDR_E1P1N1.txt"); }),
            "Expected .INF file, got: .txt");

  // The lower-case extension is accepted, so the load gets as far as reading the header and fails
  // there on the absent TimeStamp.
  test::write_file(dir / "HDR_E1P1N1.inf", "ImageRows=2\n");
  LogCapture log;
  EXPECT_EQ(failure_text<KeyError>([&] { load_capture_group(dir / "HDR_E1P1N1.inf"); }),
            "'TimeStamp'");
  EXPECT_TRUE(log.has("ERROR", "Failed to load header from " + path_text(dir / "HDR_E1P1N1.inf") +
                                   ": 'TimeStamp'"));
}

TEST(CaptureReaderLoad, MissingFrameFilesStopTheLoad) {
  TempDir dir;
  // DkOjip asks for PSD, but only the NPQ file is written. Having NPQ does not excuse PSD alone;
  // the next test shows the case where PSD and PSL are both absent.
  SyntheticCapture c = capture_with({"DkOjip", "Npq"});
  with_file(c, "NPQ");
  const auto hdr = c.write(dir.path());
  const std::string msg =
      "Missing DAT files for measurements: ['PSD']. Expected files like: "
      "['PSD_E1P1N1*.DAT'] in directory: " +
      path_text(dir.path());
  LogCapture log;
  EXPECT_EQ(failure_text<FileNotFoundError>([&] { load_capture_group(hdr); }), msg);
  EXPECT_TRUE(log.has("ERROR", msg));
}

TEST(CaptureReaderLoad, NpqWithoutPsdAndPsl) {
  TempDir dir;
  // Three measurements are required, PSD, PSL and NPQ, and only NPQ has a file. The load drops the
  // first two from the requirement, which is why the messages below count 1 required and 1/1
  // loaded rather than 1/3.
  SyntheticCapture c = capture_with({"DkOjip", "LtOjip", "Npq"});
  with_file(c, "NPQ");
  LogCapture log;
  const auto capture = load_capture_group(c.write(dir.path()));
  EXPECT_EQ(capture->get_measurement_types(), (std::vector<std::string>{"NPQ"}));
  EXPECT_TRUE(log.has("WARNING",
                      "PSD and PSL are marked as missing but NPQ is available - this may be "
                      "expected. Removing PSD and PSL from missing measurements."));
  EXPECT_TRUE(log.has("INFO",
                      "Validation passed: All 1 required measurements have corresponding "
                      "DAT files"));
  EXPECT_TRUE(
      log.has("INFO", "Successfully created capture set 'E1P1N1' with 1/1 measurements: ['NPQ']"));
  // The dropped types must not come back as load failures at the end.
  EXPECT_FALSE(log.contains("Failed to load some measurements"));
}

TEST(CaptureReaderLoad, ProbingSeriesLoadsWithoutTheHeader) {
  TempDir dir;
  // Only PSD is completed in the header. Of the two extra files, ADP is loaded anyway and CHL is
  // skipped, though the warning about extra files names both.
  SyntheticCapture c = capture_with({"DkOjip"});
  with_file(c, "PSD");
  with_file(c, "ADP");
  with_file(c, "CHL");
  LogCapture log;
  const auto capture = load_capture_group(c.write(dir.path()));
  EXPECT_EQ(capture->get_measurement_types(), (std::vector<std::string>{"ADP", "PSD"}));
  EXPECT_TRUE(log.has("WARNING", "Found extra DAT files not mentioned in header: ['ADP', 'CHL']"));
  EXPECT_TRUE(log.has("INFO",
                      "ADP measurement found in DAT files but not in header - this may be "
                      "expected."));
  EXPECT_TRUE(log.has("DEBUG", "Skipping CHL as it's not in completed measurements"));
  EXPECT_FALSE(log.contains("Failed to load some measurements"));
  // The count is loaded over required, so it can exceed one: PSD and ADP are loaded while the
  // header requires only PSD.
  EXPECT_TRUE(log.has("INFO",
                      "Successfully created capture set 'E1P1N1' with 2/1 measurements: ['ADP', "
                      "'PSD']"));
}

TEST(CaptureReaderLoad, NoCompletedSections) {
  TempDir dir;
  // With no completed section nothing is required, so validation has nothing to miss. The warning
  // does not end the load, and the ADP file is enough to make a capture.
  SyntheticCapture c = capture_with({});
  with_file(c, "ADP");
  const auto hdr = c.write(dir.path());
  LogCapture log;
  EXPECT_EQ(load_capture_group(hdr)->get_measurement_types(), (std::vector<std::string>{"ADP"}));
  EXPECT_TRUE(log.has("WARNING", "No completed measurements found in " + path_text(hdr)));
  EXPECT_TRUE(log.has("INFO", "Found completed measurements: []"));
}

TEST(CaptureReaderLoad, AFailingMeasurementIsSkipped) {
  TempDir dir;
  SyntheticCapture c = capture_with({"DkOjip", "Clr"});
  // The PSD file is present, so the check for missing files passes and the failure comes only when
  // the measurement itself is loaded. That failure is logged and the loop goes on to the other
  // types.
  c.add_frames("PSD", {});  // no frames: the class fails on it
  with_file(c, "CLR");
  const auto hdr = c.write(dir.path());
  LogCapture log;
  const auto capture = load_capture_group(hdr);
  EXPECT_EQ(capture->get_measurement_types(), (std::vector<std::string>{"CLR"}));
  EXPECT_TRUE(log.contains("ERROR: Failed to load PSD measurement: No frames in " +
                           path_text(dir / "PSD_E1P1N1.DAT")));
  EXPECT_TRUE(log.contains("ValueError"));
  EXPECT_TRUE(log.has("WARNING", "Failed to load some measurements: ['PSD']"));
  EXPECT_TRUE(
      log.has("INFO", "Successfully created capture set 'E1P1N1' with 1/2 measurements: ['CLR']"));
}

// The failure says why each measurement did not load: the window shows
// this text, not only the log.
TEST(CaptureReaderLoad, ASoleFailureLoadsNothingAndSaysWhy) {
  TempDir dir;
  SyntheticCapture c = capture_with({"DkOjip"});
  // The same failure as in the test before, but with no other measurement to fall back on. The
  // load then throws instead of returning an empty capture, with each reason given as type and
  // message in parentheses.
  c.add_frames("PSD", {});
  const auto hdr = c.write(dir.path());
  LogCapture log;
  const std::string msg = "No measurements could be loaded from " + path_text(hdr) +
                          " (PSD: No frames in " + path_text(dir / "PSD_E1P1N1.DAT") + ")";
  EXPECT_EQ(failure_text<ValueError>([&] { load_capture_group(hdr); }), msg);
  EXPECT_TRUE(log.has("ERROR", msg));
}

// The later file of a type wins, and a stray file is not taken unseen: the
// warning names both files, and the capture keeps them for the window.
TEST(CaptureReaderLoad, TheLaterFileOfATypeWinsAndTheReplacementIsSaid) {
  TempDir dir;
  SyntheticCapture c = capture_with({"DkOjip", "Clr"});
  with_file(c, "CLR");
  // The pixel values 1, 2 and 3 tell the three PSD files apart. Ignoring case they sort as
  // PSD_E1P1N1.DAT, psd_E1P1N1_b.DAT, PSD_E1P1N1_c.DAT, so the one holding 3 is loaded last and
  // stays.
  with_file(c, "PSD", 1);
  c.add_frames("PSD", {constant_frame(2, 3, 2)});
  c.files.back().file_name = "psd_E1P1N1_b.DAT";
  c.add_frames("PSD", {constant_frame(2, 3, 3)});
  c.files.back().file_name = "PSD_E1P1N1_c.DAT";
  LogCapture log;
  const auto capture = load_capture_group(c.write(dir.path()));
  EXPECT_EQ(capture->get_measurement_types(), (std::vector<std::string>{"CLR", "PSD"}));
  EXPECT_EQ(capture->get_image("PSD", "F0")->at(0, 0), 3);
  EXPECT_EQ(*capture->get_measurement("PSD")->filepath(), path_text(dir / "PSD_E1P1N1_c.DAT"));
  // Collects every record about matching frame files, so the comparison also proves that there are
  // exactly two, in load order.
  std::vector<std::string> warnings;
  for (const std::string& r : log.records())
    if (r.find("frame files match") != std::string::npos) warnings.push_back(r);
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                "WARNING: Two PSD frame files match the capture E1P1N1: psd_E1P1N1_b.DAT replaces "
                "PSD_E1P1N1.DAT (the file listed last is loaded)",
                "WARNING: Two PSD frame files match the capture E1P1N1: PSD_E1P1N1_c.DAT replaces "
                "psd_E1P1N1_b.DAT (the file listed last is loaded)"}));
  // Each entry holds the type, the file replaced and the file that took its place. Three files
  // make two entries, with the middle one first as replacement and then as replaced.
  EXPECT_EQ(capture->replaced_frame_files(),
            (std::vector<ReplacedFrameFile>{
                {"PSD", dir / "PSD_E1P1N1.DAT", dir / "psd_E1P1N1_b.DAT"},
                {"PSD", dir / "psd_E1P1N1_b.DAT", dir / "PSD_E1P1N1_c.DAT"}}));

  // A later file that cannot be read replaces nothing: the earlier stays,
  // and only the failure is said.
  TempDir other;
  // Written to its own directory, since the PSD files above share the part E1P1N1 and would be
  // found too.
  SyntheticCapture d = capture_with({"DkOjip"});
  with_file(d, "PSD", 1);
  d.add_frames("PSD", {});
  d.files.back().file_name = "PSD_E1P1N1_b.DAT";
  // A fresh capture is needed here: log already holds the replacement warnings, and the check
  // below is that none appear.
  LogCapture log2;
  const auto kept = load_capture_group(d.write(other.path()));
  EXPECT_EQ(kept->get_image("PSD", "F0")->at(0, 0), 1);
  EXPECT_TRUE(kept->replaced_frame_files().empty());
  EXPECT_FALSE(log2.contains("Two PSD frame files"));
  EXPECT_TRUE(log2.contains("Failed to load PSD measurement"));

  // One file per type: nothing to say.
  TempDir third;
  SyntheticCapture e = capture_with({"DkOjip"});
  with_file(e, "PSD", 1);
  LogCapture log3;
  EXPECT_TRUE(load_capture_group(e.write(third.path()))->replaced_frame_files().empty());
  EXPECT_FALSE(log3.contains("frame files match"));
}

TEST(CaptureReaderLoad, NamesWithoutTheUsualPattern) {
  TempDir dir;
  SyntheticCapture run = capture_with({"DkOjip"}, "RUN7");
  with_file(run, "PSD");
  EXPECT_EQ(load_capture_group(run.write(dir.path()))->name(), "RUN7");

  SyntheticCapture odd = capture_with({"DkOjip"});
  // The name does not start with HDR_, so no common part is found and the load uses the stem
  // "7HDR_RUN" for both the capture name and the file search. The frame file has to be renamed to
  // match, since its default name would not contain that stem.
  odd.header_file_name = "7HDR_RUN.INF";
  with_file(odd, "PSD");
  odd.files.back().file_name = "PSD_7HDR_RUN.DAT";
  LogCapture log;
  EXPECT_EQ(load_capture_group(odd.write(dir.path()))->name(), "7HDR_RUN");
  EXPECT_TRUE(log.has("WARNING", "Could not extract common part from filename: 7HDR_RUN.INF"));
  EXPECT_TRUE(log.has("INFO", "Falling back to simple filename pattern matching"));
}

// Installs the colour-photograph stand-in for one test.
struct ColorScope {
  // The factory is shared by the whole process. Clearing it in the destructor undoes the change
  // even when a failed ASSERT returns early, so later tests again start without one.
  ColorScope() { set_color_image_measurement_factory(test::fake_color_image_measurement); }
  ~ColorScope() { set_color_image_measurement_factory(nullptr); }
};

TEST(CaptureReaderImage, ColourPhotograph) {
  TempDir dir;
  // The upper-case extension also checks that the list of supported formats is matched without
  // regard to case.
  const auto leaf = dir / "leaf.PNG";
  // OpenCV stores channels as blue, green, red, so this pixel has red 30. The loaded image is in
  // RGB order, which is why channel 0 reads 30 below. The size is 4 rows by 5 columns.
  ASSERT_TRUE(cv::imwrite(leaf.string(), cv::Mat(4, 5, CV_8UC3, cv::Scalar(10, 20, 30))));
  const std::string path = path_text(leaf);
  {
    // Has to run before ColorScope is created, as it checks the load while no factory is
    // installed.
    LogCapture log;
    EXPECT_EQ(failure_text<RuntimeError>([&] { load_capture_from_image(leaf); }),
              "ColorImageMeasurement class not available");
    EXPECT_TRUE(log.has("ERROR", "Failed to load capture from image " + path +
                                     ": ColorImageMeasurement class not available"));
  }
  ColorScope scope;
  LogCapture log;
  const auto capture = load_capture_from_image(leaf);
  EXPECT_EQ(capture->name(), "leaf");
  // A photograph has no header file, so code that uses a capture must allow for a null header.
  EXPECT_EQ(capture->header(), nullptr);
  EXPECT_EQ(capture->get_measurement_types(), (std::vector<std::string>{"CLR"}));
  EXPECT_EQ(capture->get_image("CLR", "RGB")->at(0, 0, 0), 30);
  EXPECT_EQ(capture->get_shape(), std::make_pair(4, 5));
  EXPECT_TRUE(log.has("INFO", "Successfully loaded ColorImageMeasurement from " + path));
  EXPECT_TRUE(log.has("INFO", "Successfully created capture set 'leaf' from image file"));

  // The file exists and has a supported extension, so it passes the path and format checks and
  // fails only when it is decoded.
  test::write_file(dir / "broken.jpg", "not a picture");
  const std::string broken = path_text(dir / "broken.jpg");
  EXPECT_EQ(failure_text<ValueError>([&] { load_capture_from_image(dir / "broken.jpg"); }),
            "Failed to load image from " + broken);
  EXPECT_TRUE(log.has("ERROR", "Failed to load capture from image " + broken +
                                   ": Failed to load image from " + broken));
}

TEST(CaptureReaderImage, PathAndFormatChecks) {
  TempDir dir;
  // With the factory installed, a failure here comes from the path or format check and not from
  // the absent class.
  ColorScope scope;
  EXPECT_EQ(failure_text<FileNotFoundError>([&] { load_capture_from_image(dir / "leaf.png"); }),
            "Image file not found: " + path_text(dir / "leaf.png"));
  const std::string supported =
      ". Supported: {'.jpg', '.jpeg', '.png', '.tif', '.tiff', '.bmp', '.gif'}";
  test::write_file(dir / "leaf.webp", "x");
  LogCapture log;
  EXPECT_EQ(failure_text<ValueError>([&] { load_capture_from_image(dir / "leaf.webp"); }),
            "Unsupported image format: .webp (" + path_text(dir / "leaf.webp") + ")" + supported);
  // A name that starts with its only dot has no extension: the message says
  // so and names the file, rather than a bare "Unsupported image format: .".
  for (const char* name : {".jpg", "leaf"}) {
    SCOPED_TRACE(name);
    // For ".jpg" std::filesystem takes the whole name as the stem and returns an empty extension,
    // so it ends in the same message as "leaf".
    test::write_file(dir / name, "x");
    EXPECT_EQ(failure_text<ValueError>([&] { load_capture_from_image(dir / name); }),
              "Unsupported image format: " + path_text(dir / name) + " has no file extension (\"" +
                  name + "\" is the whole name)" + supported);
  }
  // Format errors are thrown without the ERROR record that a failed decode leaves. The log starts
  // after the check for a missing file, so this covers only the format cases.
  EXPECT_FALSE(log.contains("Failed to load capture from image"));
}

}  // namespace
}  // namespace vx
