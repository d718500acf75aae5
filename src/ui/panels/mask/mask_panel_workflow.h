#pragma once
// The mask panel's "Current Workflow" section: the list of the workflow's
// steps (its title, the mask operations, the result operations) and the
// "Load Workflow" and "Save Workflow" buttons. The panel runs the files.
#include <QWidget>
#include <functional>
#include <string>

class QListWidget;
class QPushButton;

namespace vx {

struct Workflow;

class WorkflowStepList : public QWidget {
  Q_OBJECT

 public:
  // The display name of a step's operation key.
  using StepName = std::function<std::string(const std::string& key)>;

  explicit WorkflowStepList(QWidget* parent = nullptr);

  // The rows of `workflow` (none: "No workflow loaded"), each step under
  // the display name its `mask_name` or `result_name` gives, its key in the
  // tool tip.
  void show_workflow(const Workflow* workflow, const StepName& mask_name,
                     const StepName& result_name);
  // How much taller than its least height the list would show its rows
  // (eight at most: it scrolls).
  int wanted_extra_height() const;

  QListWidget* workflow_masks_list = nullptr;
  QPushButton* load_workflow_btn = nullptr;
  QPushButton* save_workflow_btn = nullptr;
};

}  // namespace vx
