#include "main/main_window.hpp"

#include "main/app_config.hpp"
#include "main/attention.hpp"
#include "main/bridge.hpp"

#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QFile>
#include <QFileInfo>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>

#include <optional>

namespace dropwave::host {

bool is_page_origin(const QUrl& url) {
    return url.scheme() == QLatin1String(kPageScheme.data(), kPageScheme.size()) &&
           url.host() == QLatin1String(kPageHost.data(), kPageHost.size());
}

bool PageLockedToOrigin::acceptNavigationRequest(const QUrl& url, NavigationType, bool is_main_frame) {
    return !is_main_frame || is_page_origin(url);
}

namespace {

// Tests only: the chooser answers with the paths listed (one a line) in the file this names,
// instead of asking the person, so that a test can choose files the way a person does.
std::optional<QStringList> test_choice() {
    const QString list = qEnvironmentVariable("DROPWAVE_TEST_FILE_CHOICE");
    if (list.isEmpty()) return std::nullopt;
    QFile f(list);
    if (!f.open(QIODevice::ReadOnly)) return QStringList();
    QStringList out;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (!line.isEmpty()) out << QString::fromUtf8(line);
    }
    return out;
}

}  // namespace

QStringList PageLockedToOrigin::chooseFiles(FileSelectionMode mode, const QStringList&, const QStringList&) {
    if (auto listed = test_choice()) {
        if (on_files_chosen && !listed->isEmpty()) on_files_chosen(*listed);
        return *listed;
    }
    const QString start = !last_folder_.isEmpty() && QDir(last_folder_).exists() ? last_folder_ : QDir::homePath();
    QWidget* parent = QWebEngineView::forPage(this);
    QStringList chosen;
    if (mode == FileSelectOpenMultiple) {
        chosen = QFileDialog::getOpenFileNames(parent, QString(), start);
    } else if (mode == FileSelectUploadFolder) {
        const QString folder = QFileDialog::getExistingDirectory(parent, QString(), start);
        if (!folder.isEmpty()) chosen << folder;
    } else {
        const QString file = mode == FileSelectSave ? QFileDialog::getSaveFileName(parent, QString(), start)
                                                    : QFileDialog::getOpenFileName(parent, QString(), start);
        if (!file.isEmpty()) chosen << file;
    }
    if (!chosen.isEmpty()) last_folder_ = QFileInfo(chosen.first()).absolutePath();
    if (on_files_chosen && !chosen.isEmpty() && mode != FileSelectSave && mode != FileSelectUploadFolder) {
        on_files_chosen(chosen);
    }
    return chosen;
}

MainWindow::MainWindow(QWebEngineProfile* profile, const CommandBodies& bodies, const PageAddresses& addresses,
                       const QString& lan_seat) {
    auto* page = new PageLockedToOrigin(profile, this);
    page->settings()->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, true);
    page->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);

    CommandBodies window_bodies = bodies;
    window_bodies.set_close_guard = [this](const std::string& reason) { close_guard_ = QString::fromStdString(reason); };
    // Queued: the call is answered before the window goes.
    window_bodies.close_window = [this] {
        QMetaObject::invokeMethod(this, [this] {
            close_confirmed_ = true;
            close();
        }, Qt::QueuedConnection);
    };
    bridge_ = new Bridge(page, window_bodies, addresses, lan_seat, this);
    auto* channel = new QWebChannel(this);
    channel->registerObject(QStringLiteral("dropwaveBridge"), bridge_);
    page->setWebChannel(channel, QWebEngineScript::MainWorld);

    QWebEngineScript script;
    script.setName(QStringLiteral("dropwave-bridge"));
    script.setSourceCode(bridge_->script());
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    page->scripts().insert(script);

    setPage(page);
    new Attention(this, page);
    setWindowTitle(QString::fromUtf8(WindowConfig::title.data(), WindowConfig::title.size()));
    resize(WindowConfig::inner_width, WindowConfig::inner_height);
    setUrl(QUrl(QStringLiteral("dropwave://app/index.html")));
}

void MainWindow::set_files_chosen(std::function<void(const QStringList&)> fn) {
    static_cast<PageLockedToOrigin*>(page())->on_files_chosen = std::move(fn);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (!close_guard_.isEmpty() && !close_confirmed_) {
        event->ignore();
        bridge_->emit_event(QStringLiteral("close-requested"), boost::json::object{{"reason", close_guard_.toStdString()}});
        return;
    }
    QWebEngineView::closeEvent(event);
}

}  // namespace dropwave::host
