#pragma once
// A translucent layer over a window while a long operation runs: an
// animated picture, a percentage bar, the status text and a Cancel button.
// It reads the operation's progress messages (ui/shell/progress_protocol.h).
// While it runs it follows its parent's size and keeps keyboard input and
// shortcuts from the widgets it covers.
#include <QPointer>
#include <QString>
#include <QWidget>
#include <optional>

class QLabel;
class QMovie;
class QProgressBar;
class QPushButton;

namespace vx {

class CancellableProgressOverlay : public QWidget {
  Q_OBJECT

 public:
  explicit CancellableProgressOverlay(QWidget* parent,
                                      const QString& initial_message = "Working...");
  ~CancellableProgressOverlay() override;

  void set_total_steps(long long total);
  void set_progress_range(double start_percent, double end_percent);
  void increment_progress();
  void start();
  void stop();

  // Edge of the square picture for an available screen height.
  static int picture_edge_for(int available_height);

  long long total_steps = 0;
  long long current_step = 0;
  double progress_range_start = 0.0;
  double progress_range_end = 100.0;
  bool range_mode = false;
  std::optional<QString> file_info;

  QWidget* container = nullptr;
  QMovie* _movie = nullptr;
  QLabel* gif_label = nullptr;
  QProgressBar* progress_bar = nullptr;
  QLabel* status = nullptr;
  QPushButton* cancel_btn = nullptr;

 public slots:
  void set_status(const QString& text);

 signals:
  void cancel_requested();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void _on_cancel();
  void _update_position();
  void _show_status(const QString& text);
  void _set_bar(double percent);
  bool _covers(QObject* obj) const;

  bool running_ = false;
  QPointer<QWidget> focus_before_;
};

}  // namespace vx
