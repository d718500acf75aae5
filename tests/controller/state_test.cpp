/*
 * Checks the application state record and the wrapper that guards it: defaults, the rule that
 * derives the phase, what a reset clears and keeps, and consistent reads while threads write.
 * Tests change fields through setters or through update(), which applies a function to the whole
 * record as one change, and look at the result through accessors or a snapshot copy. The plain
 * setters used here leave the phase alone, so derive_phase() has to follow them, while show()
 * brings the phase up to date itself.
 */
#include "controller/state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace vx {
namespace {

// A non-null handle to a record type the state only holds.
template <class T>
std::shared_ptr<T> handle() {
  // The pointer shares ownership of an int and shows its address as a T. That is enough for fields
  // that are stored, compared or tested for null, and no T has to be built.
  auto owner = std::make_shared<int>(0);
  return std::shared_ptr<T>(owner, reinterpret_cast<T*>(owner.get()));
}

TEST(AppState, NewRecordHasTheDefaults) {
  const AppState state;
  const AppStateFields f = state.snapshot();
  EXPECT_EQ(f.phase, Phase::IDLE);
  EXPECT_FALSE(f.status.message());
  EXPECT_FALSE(f.status.error());
  EXPECT_FALSE(f.processing_mode);
  EXPECT_FALSE(f.current_workflow);
  EXPECT_FALSE(f.current_file);
  EXPECT_FALSE(f.current_capture);
  EXPECT_FALSE(f.last_results);
  EXPECT_TRUE(f.mask_operation_params.empty());
  EXPECT_FALSE(f.show_mask_preview);
  EXPECT_FALSE(f.pick_mode.active);
  EXPECT_FALSE(f.pick_mode.interaction);
  EXPECT_FALSE(f.pick_mode.operation_key);
  EXPECT_FALSE(f.pick_mode.callback);
  EXPECT_FALSE(f.watcher_running);
  EXPECT_EQ(f.watcher_config.input_dir, "");
  EXPECT_EQ(f.watcher_config.output_dir, "");
  EXPECT_EQ(f.watcher_config.workflow_yaml_path, "");
  EXPECT_EQ(f.watcher_config.poll_seconds, 2.0);

  // Every record can be built with its fields given by name.
  const AppState given(
      AppStateFields{.status = StatusNote::success("hello"), .watcher_running = true});
  EXPECT_EQ(given.message(), "hello");
  EXPECT_TRUE(given.watcher_running());
  // A derived phase would be WATCHING here, as the watcher flag is set. Building a state from
  // given fields therefore does not derive it.
  EXPECT_EQ(given.phase(), Phase::IDLE);
  const WatcherConfig wc{.input_dir = "in", .poll_seconds = 0.5};
  EXPECT_EQ(wc.input_dir, "in");
  // Fields that are not named keep their defaults.
  EXPECT_EQ(wc.output_dir, "");
  EXPECT_EQ(wc.poll_seconds, 0.5);
  const PickModeState pm{.active = true, .operation_key = "grabcut"};
  EXPECT_TRUE(pm.active);
  EXPECT_EQ(pm.operation_key, "grabcut");
}

TEST(AppState, PhaseNamesAndValues) {
  // Pins the first and last numeric values, so reordering the enumerators or inserting one shows
  // up here.
  EXPECT_EQ(static_cast<int>(Phase::IDLE), 1);
  EXPECT_EQ(static_cast<int>(Phase::ERROR), 5);
  EXPECT_STREQ(phase_name(Phase::IDLE), "IDLE");
  EXPECT_STREQ(phase_name(Phase::READY), "READY");
  EXPECT_STREQ(phase_name(Phase::RUNNING), "RUNNING");
  EXPECT_STREQ(phase_name(Phase::WATCHING), "WATCHING");
  EXPECT_STREQ(phase_name(Phase::ERROR), "ERROR");
}

// The rules apply in this order: a non-empty error gives ERROR, a running watcher gives WATCHING,
// a file together with a workflow gives READY, and anything else gives IDLE. The row with "boom"
// and all flags set meets the first three and ends as ERROR. An empty error text counts as no
// error, so "" with a file and a workflow is READY.
TEST(AppState, DerivePhaseFirstRuleWins) {
  struct Case {
    std::optional<std::string> error;
    bool watcher;
    bool file;
    bool workflow;
    Phase expected;
  };
  const Case cases[] = {
      {std::nullopt, false, false, false, Phase::IDLE},
      {std::nullopt, false, true, false, Phase::IDLE},
      {std::nullopt, false, false, true, Phase::IDLE},
      {std::nullopt, false, true, true, Phase::READY},
      {"", false, true, true, Phase::READY},
      {"", true, false, false, Phase::WATCHING},
      {std::nullopt, true, true, true, Phase::WATCHING},
      {"boom", false, false, false, Phase::ERROR},
      {"boom", true, true, true, Phase::ERROR},
  };
  for (const Case& c : cases) {
    AppStateFields f;
    f.phase = Phase::RUNNING;  // whatever was set before is replaced
    if (c.error) f.status = StatusNote::failure(*c.error);
    f.watcher_running = c.watcher;
    if (c.file) f.current_file = "/data/HDR_plant.INF";
    // The rule depends on whether a workflow is set, so a bare handle will do.
    if (c.workflow) f.current_workflow = handle<Workflow>();
    f.derive_phase();
    EXPECT_EQ(f.phase, c.expected) << c.error.value_or("<none>") << " watcher=" << c.watcher
                                   << " file=" << c.file << " workflow=" << c.workflow;
  }
  // An empty path is no chosen file.
  AppStateFields f;
  f.current_file = std::filesystem::path();
  f.current_workflow = handle<Workflow>();
  f.derive_phase();
  EXPECT_EQ(f.phase, Phase::IDLE);
}

// Gives the fields values other than their defaults first, so that a field the reset leaves out
// can be told from one it clears. A new field of the record should be added to the setup and to
// one of the two groups of checks.
TEST(AppState, ResetClearsOneCaptureAndWorkflowAndKeepsTheRest) {
  int picks = 0;
  AppState state;
  const auto interaction = handle<const PickInteraction>();
  state.update([&](AppStateFields& f) {
    f.phase = Phase::ERROR;
    f.status = StatusNote::failure("Capture failed", "Loaded");
    f.processing_mode = "analysis";
    f.current_workflow = handle<Workflow>();
    f.current_folder = "/data";
    f.current_file = "/data/HDR_a.INF";
    f.current_capture = handle<const CaptureSet>();
    f.pipeline_step = 2;
    f.preview_step_index = 1;
    f.last_mask = Image::zeros(2, 2, DType::Bool);
    f.last_results = BundleResults{{"spectral.ndvi", Value::map()}};
    f.last_saved_results_folder = "/out/run1";
    f.selected_image_context = "FvFm";
    f.selected_image_name = "Fv/Fm";
    f.batch_file_list = std::vector<std::filesystem::path>{"/data/HDR_a.INF"};
    f.batch_input_folder = "/data";
    f.batch_output_folder = "/out";
    f.current_mask_operation = "threshold";
    f.mask_operation_params["level"] = 0.5;
    f.preview_mask = Image::zeros(2, 2, DType::Bool);
    f.preview_mask_images = ValueMap{{"CLR", Value::map()}};
    f.show_mask_preview = true;
    // The callback counts its calls, so the test can later show that the kept function still works
    // and is not just non-null.
    f.pick_mode = PickModeState{.active = true,
                                .interaction = interaction,
                                .operation_key = "grabcut",
                                .callback = [&](const std::string&, const PickInteraction&,
                                                const PickGeometry&) { ++picks; }};
    f.watcher_running = true;
    f.watcher_config = WatcherConfig{"/in", "/out", "/wf.yaml", 5.0};
  });

  state.reset_system_state();
  const AppStateFields f = state.snapshot();
  // Cleared.
  EXPECT_FALSE(f.current_workflow);
  EXPECT_FALSE(f.current_folder);
  EXPECT_FALSE(f.current_file);
  EXPECT_FALSE(f.current_capture);
  EXPECT_FALSE(f.pipeline_step);
  EXPECT_FALSE(f.preview_step_index);
  EXPECT_FALSE(f.last_mask);
  EXPECT_FALSE(f.last_results);
  EXPECT_FALSE(f.last_saved_results_folder);
  EXPECT_FALSE(f.selected_image_context);
  EXPECT_FALSE(f.selected_image_name);
  EXPECT_FALSE(f.batch_file_list);
  EXPECT_FALSE(f.batch_input_folder);
  EXPECT_FALSE(f.batch_output_folder);
  EXPECT_FALSE(f.current_mask_operation);
  EXPECT_TRUE(f.mask_operation_params.empty());
  EXPECT_FALSE(f.preview_mask);
  EXPECT_FALSE(f.preview_mask_images);
  EXPECT_FALSE(f.show_mask_preview);
  EXPECT_FALSE(f.status.error());
  // The reset replaces the whole note: the error is gone and the old message "Loaded" gives way to
  // its own text.
  EXPECT_EQ(f.status.message(), "System state has been reset.");
  // Kept: the phase is not derived by the reset.
  EXPECT_EQ(f.phase, Phase::ERROR);
  EXPECT_EQ(f.processing_mode, "analysis");
  EXPECT_TRUE(f.pick_mode.active);
  EXPECT_EQ(f.pick_mode.interaction, interaction);
  EXPECT_EQ(f.pick_mode.operation_key, "grabcut");
  ASSERT_TRUE(f.pick_mode.callback);
  f.pick_mode.callback("grabcut", *interaction, PickRect{0.5, 0.5, 1, 1});
  EXPECT_EQ(picks, 1);
  EXPECT_TRUE(f.watcher_running);
  EXPECT_EQ(f.watcher_config.input_dir, "/in");
  EXPECT_EQ(f.watcher_config.output_dir, "/out");
  EXPECT_EQ(f.watcher_config.workflow_yaml_path, "/wf.yaml");
  EXPECT_EQ(f.watcher_config.poll_seconds, 5.0);

  state.derive_phase();
  // The watcher flag survived the reset and the error did not, so the second rule applies although
  // no file or workflow is set.
  EXPECT_EQ(state.phase(), Phase::WATCHING);
}

// Changes one record and looks at another, then changes a snapshot and looks at its source. Shared
// storage behind the parameter map or the watcher settings would show up in either check.
TEST(AppState, RecordsNeverShareTheirMappingOrSubRecords) {
  AppState a, b;
  a.update([](AppStateFields& f) {
    f.mask_operation_params["size"] = 3;
    f.watcher_config.input_dir = "/in";
  });
  EXPECT_TRUE(b.mask_operation_params().empty());
  EXPECT_EQ(b.watcher_config().input_dir, "");
  // A snapshot is a copy: changing it leaves the state alone.
  AppStateFields copy = a.snapshot();
  copy.mask_operation_params["size"] = 4;
  EXPECT_EQ(a.mask_operation_params().at("size"), Value(3));
}

TEST(AppState, AccessorsAndGroupedUpdates) {
  AppState state;
  state.set_current_file(std::filesystem::path("/data/HDR_a.INF"));
  state.set_current_workflow(handle<Workflow>());
  state.set_pipeline_step(3);
  EXPECT_EQ(state.current_file(), std::filesystem::path("/data/HDR_a.INF"));
  EXPECT_EQ(state.pipeline_step(), 3);
  // The two setters supplied the file and the workflow, but READY appears once the phase is
  // derived.
  state.derive_phase();
  EXPECT_EQ(state.phase(), Phase::READY);
  // The error text brings its phase, set or cleared.
  state.show(StatusNote::failure(std::string("Failed to load workflow: bad")));
  EXPECT_EQ(state.phase(), Phase::ERROR);
  // An empty note clears the error. The file and the workflow are still set, so the phase returns
  // to READY and not to IDLE.
  state.show(StatusNote{});
  EXPECT_EQ(state.phase(), Phase::READY);

  // What the controller does on a new capture file, as one change.
  const Phase p = state.update([](AppStateFields& f) {
    // The reset must come first, because it clears current_file and would drop the new path. The
    // phase comes last, as it depends on both steps. update() hands back what the function
    // returns, here the new phase.
    f.reset_system_state();
    f.current_file = "/data/HDR_b.INF";
    f.derive_phase();
    return f.phase;
  });
  EXPECT_EQ(p, Phase::IDLE);  // the reset dropped the workflow
  // The function returns a string of its own, so nothing refers to the record after read() has
  // finished.
  EXPECT_EQ(state.read([](const AppStateFields& f) { return f.current_file->string(); }),
            "/data/HDR_b.INF");
}

// Three writers each make 2000 rounds of changes while one reader takes snapshots. Each update
// writes the same text to three places, so a snapshot in which they differ was taken halfway
// through a change.
TEST(AppState, ReadersSeeConsistentStateWhileWorkersWrite) {
  AppState state;
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 2000; ++i) {
        // The writer and step numbers make each text unique, and the 0 to 39 added characters vary
        // its length, so a mix of two updates cannot pass as equal.
        const std::string text = "step " + std::to_string(w) + "/" + std::to_string(i) +
                                 std::string(static_cast<size_t>(i % 40), 'x');
        state.update([&](AppStateFields& f) {
          f.status = StatusNote::failure(text, text);
          f.mask_operation_params["step"] = text;
        });
        // A separate change, so a snapshot may pair this number with another writer's text. The
        // reader does not compare the two.
        state.set_pipeline_step(i);
      }
    });
  }
  int mismatches = 0;
  std::thread reader([&] {
    while (!stop) {
      const AppStateFields f = state.snapshot();
      // mismatches needs no atomic: the reader thread alone changes it, and the main thread looks
      // at it after the join.
      if (f.status.message() != f.status.error()) ++mismatches;
      // Before the first write there is no message and no "step" entry. Testing the message first
      // keeps at() from being called on a missing key.
      if (f.status.message() && f.mask_operation_params.at("step") != Value(*f.status.message())) {
        ++mismatches;
      }
      (void)state.pipeline_step();
    }
  });
  for (auto& t : writers) t.join();
  // Set after the writers have been joined, so the reader keeps going for as long as they write.
  stop = true;
  reader.join();
  EXPECT_EQ(mismatches, 0);
  // Every writer ends by setting 1999, so whichever finishes last leaves this value.
  EXPECT_EQ(state.pipeline_step(), 1999);
}

}  // namespace
}  // namespace vx
