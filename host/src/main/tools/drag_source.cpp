// Tests only: another program's window that drags the files named on its command line, as a
// file manager does. The drag starts when the mouse is pressed on the window (xdotool), follows
// the pointer and drops where the button is let go; the outcome is printed.
//
//   drag-source FILE...
#include <QApplication>
#include <QDrag>
#include <QMimeData>
#include <QUrl>
#include <QWidget>

#include <cstdio>

namespace {

class DragSource : public QWidget {
 public:
  explicit DragSource(QList<QUrl> urls) : urls_(std::move(urls)) {}

 protected:
  void mousePressEvent(QMouseEvent*) override {
    auto* drag = new QDrag(this);
    auto* data = new QMimeData;
    data->setUrls(urls_);
    drag->setMimeData(data);
    const Qt::DropAction action = drag->exec(Qt::CopyAction);
    std::printf("dropped: %s\n", action == Qt::CopyAction ? "copy" : "none");
    std::fflush(stdout);
    QApplication::quit();
  }

 private:
  QList<QUrl> urls_;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QList<QUrl> urls;
  for (const QString& path : QApplication::arguments().mid(1)) urls << QUrl::fromLocalFile(path);
  DragSource window(urls);
  window.setWindowTitle(QStringLiteral("drag-source"));
  window.setGeometry(0, 0, 120, 120);
  window.show();
  return app.exec();
}
