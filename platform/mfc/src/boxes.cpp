// Message boxes and the open and save file dialogs. On the window thread they are modal; a
// worker's box or dialog is shown by the window thread without a nested loop and only the
// worker waits for the answer. A scripted user (the test seam) may answer in the user's place.
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>

#include <QApplication>
#include <QEventLoop>
#include <QFileDialog>
#include <QHeaderView>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QTreeView>

#include <kestrel_mfc_testing.h>

#include "boxes.h"
#include "runtime.h"
#include "window.h"

namespace kestrel::mfc::detail {

namespace {

struct Answer {
    bool fileDialog;
    int result;
    std::u16string path;
    bool cancel;
    bool hold = false; // the dialog stays open until the test answers it
};

struct Script {
    std::mutex mutex;
    bool active = false;
    std::deque<Answer> answers;
    // The held file dialog's answer, and its record in `files`.
    std::function<void(std::u16string)> finishHeld;
    std::size_t heldRecord = 0;
    // The held message box, its answer, and its record in `boxes`.
    QPointer<QMessageBox> heldBox;
    std::function<int(int)> finishHeldBox;
    std::size_t heldBoxRecord = 0;
    std::vector<testing::MessageBoxSeen> boxes;
    std::vector<testing::FileDialogSeen> files;
    std::vector<std::string> failures;
};

Script& Sc() {
    static auto* script = new Script;
    return *script;
}

// The next scripted answer of a kind; nullopt when no script runs. A missing or mismatched
// answer is a failure and cancels.
std::optional<Answer> NextAnswer(bool fileDialog, const std::string& what) {
    Script& s = Sc();
    std::lock_guard lock(s.mutex);
    if (!s.active) {
        return std::nullopt;
    }
    if (s.answers.empty() || s.answers.front().fileDialog != fileDialog) {
        s.failures.push_back("unexpected " + what);
        return Answer{fileDialog, -1, {}, true};
    }
    Answer answer = s.answers.front();
    s.answers.pop_front();
    return answer;
}

struct BoxButton {
    int id;
    const char16_t* text;
    QMessageBox::ButtonRole role;
};

std::vector<BoxButton> ButtonsOf(UINT type) {
    switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL:
        return {{IDOK, u"OK", QMessageBox::AcceptRole},
                {IDCANCEL, u"Cancel", QMessageBox::RejectRole}};
    case MB_ABORTRETRYIGNORE:
        return {{IDABORT, u"&Abort", QMessageBox::RejectRole},
                {IDRETRY, u"&Retry", QMessageBox::AcceptRole},
                {IDIGNORE, u"&Ignore", QMessageBox::AcceptRole}};
    case MB_YESNOCANCEL:
        return {{IDYES, u"&Yes", QMessageBox::YesRole},
                {IDNO, u"&No", QMessageBox::NoRole},
                {IDCANCEL, u"Cancel", QMessageBox::RejectRole}};
    case MB_YESNO:
        return {{IDYES, u"&Yes", QMessageBox::YesRole}, {IDNO, u"&No", QMessageBox::NoRole}};
    case MB_RETRYCANCEL:
        return {{IDRETRY, u"&Retry", QMessageBox::AcceptRole},
                {IDCANCEL, u"Cancel", QMessageBox::RejectRole}};
    case MB_CANCELTRYCONTINUE:
        return {{IDCANCEL, u"Cancel", QMessageBox::RejectRole},
                {IDTRYAGAIN, u"&Try Again", QMessageBox::AcceptRole},
                {IDCONTINUE, u"&Continue", QMessageBox::AcceptRole}};
    default:
        return {{IDOK, u"OK", QMessageBox::AcceptRole}};
    }
}

QMessageBox::Icon IconOf(UINT type) {
    switch (type & MB_ICONMASK) {
    case MB_ICONHAND:
        return QMessageBox::Critical;
    case MB_ICONQUESTION:
        return QMessageBox::Question;
    case MB_ICONEXCLAMATION:
        return QMessageBox::Warning;
    case MB_ICONASTERISK:
        return QMessageBox::Information;
    default:
        return QMessageBox::NoIcon;
    }
}

// The window a box or dialog belongs to: the top-level window of the given owner, else the
// default owner of the calling thread.
HWND ResolveOwner(HWND requested, HWND workerWindow) {
    if (const Window* window = FindWindow(requested)) {
        return window->TopLevel();
    }
    return DefaultOwner(workerWindow);
}

QWidget* OwnerWidget(HWND owner) {
    const Window* window = FindWindow(owner);
    return window != nullptr && window->Widget() != nullptr ? window->Widget()->window() : nullptr;
}

// The detail view of a file dialog sizes its Size, Type and Date columns to their contents, so
// that no size or date is cut; the name takes the rest.
void ShowSizeAndDateInFull(QFileDialog* dialog) {
    for (QTreeView* view : dialog->findChildren<QTreeView*>()) {
        QHeaderView* header = view->header();
        header->setStretchLastSection(false);
        header->setSectionResizeMode(QHeaderView::ResizeToContents);
        header->setSectionResizeMode(0, QHeaderView::Stretch);
    }
}

// Waits on the window thread, in a nested loop, for an answer handed to the callback.
template <class T> T WaitHere(const std::function<void(std::function<void(T)>)>& start) {
    std::optional<T> result;
    QEventLoop loop;
    start([&](T value) {
        result = std::move(value);
        loop.quit();
    });
    if (!result) {
        loop.exec();
    }
    return std::move(*result);
}

// Waits on a worker for an answer that the window thread hands over; `failed` if the window
// thread is gone.
template <class T> T WaitThere(const std::function<void(std::function<void(T)>)>& start, T failed) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable ready;
        std::optional<T> value;
    };
    auto shared = std::make_shared<Shared>();
    const bool posted = PostToWindowThread([start, shared] {
        start([shared](T value) {
            {
                std::lock_guard lock(shared->mutex);
                shared->value = std::move(value);
            }
            shared->ready.notify_all();
        });
    });
    if (!posted) {
        return failed;
    }
    std::unique_lock lock(shared->mutex);
    shared->ready.wait(lock, [&] { return shared->value.has_value(); });
    return std::move(*shared->value);
}

} // namespace

void StartMessageBox(HWND owner, const std::u16string& text, const std::u16string& caption,
                     UINT type, bool fromWorker, std::function<void(int)> done) {
    UseProgramIcon();
    // The box belongs to its owner, from the window thread or a worker alike: it stays above it
    // and keeps input from it. A worker's box has no loop of its own, so its owner goes on
    // painting and ticking behind it while only the worker waits.
    QWidget* ownerWidget = OwnerWidget(owner);
    auto* box = new QMessageBox(IconOf(type), ToQt(caption), ToQt(text), QMessageBox::NoButton,
                                ownerWidget);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setTextFormat(Qt::PlainText);
    if (type & MB_TOPMOST) {
        box->setWindowFlag(Qt::WindowStaysOnTopHint);
    }
    std::vector<std::pair<QAbstractButton*, int>> buttons;
    for (const BoxButton& button : ButtonsOf(type)) {
        buttons.emplace_back(box->addButton(ToQt(button.text), button.role), button.id);
    }
    const std::size_t defaultIndex =
        std::min<std::size_t>((type & MB_DEFMASK) >> 8, buttons.size() - 1);
    box->setDefaultButton(static_cast<QPushButton*>(buttons[defaultIndex].first));
    // Esc and the close box: Cancel where there is one, OK on a box with OK alone.
    for (const auto& [button, id] : buttons) {
        if (id == IDCANCEL || (buttons.size() == 1 && id == IDOK)) {
            box->setEscapeButton(button);
        }
    }
    auto answered = std::make_shared<bool>(false);
    QObject::connect(box, &QMessageBox::buttonClicked, box,
                     [buttons, done, answered](QAbstractButton* clicked) {
                         for (const auto& [button, id] : buttons) {
                             if (button == clicked && !*answered) {
                                 *answered = true;
                                 done(id);
                             }
                         }
                     });
    // A box that goes without an answer (its owner closed) answers as its escape button would.
    const int fallback = box->escapeButton() != nullptr
                             ? [&] {
                                   for (const auto& [button, id] : buttons) {
                                       if (button == box->escapeButton()) {
                                           return id;
                                       }
                                   }
                                   return buttons.back().second;
                               }()
                             : buttons.back().second;
    QObject::connect(box, &QObject::destroyed, [done, answered, fallback] {
        if (!*answered) {
            *answered = true;
            done(fallback);
        }
    });
    box->setWindowModality(ownerWidget != nullptr ? Qt::WindowModal : Qt::NonModal);
    box->show();
    // A new box comes up on top of its owner and takes the focus from it.
    if (type & (MB_SETFOREGROUND | MB_TOPMOST)) {
        box->raise();
    }
    box->activateWindow();
    if (CloseDialogsOnShow()) {
        ReportShown(ToQt(caption), ToQt(text));
        QTimer::singleShot(0, box, [box] {
            QAbstractButton* escape = box->escapeButton();
            (escape != nullptr ? escape : box->buttons().constLast())->click();
        });
        return;
    }
    const auto answer = NextAnswer(false, "message box \"" + ToQt(text).toStdString() + "\"");
    if (!answer) {
        return;
    }
    // The scripted user reads the box and presses its button once the box is up, or leaves it
    // open until the test answers it.
    QPointer<QMessageBox> shown = box;
    auto press = [shown, buttons](int wanted, bool complain) {
        if (shown == nullptr) {
            return std::pair(QPointer<QAbstractButton>(), wanted); // gone with its owner
        }
        QAbstractButton* chosen = nullptr;
        for (const auto& [button, id] : buttons) {
            if (id == wanted) {
                chosen = button;
            }
        }
        if (chosen == nullptr) {
            if (complain) {
                std::lock_guard lock(Sc().mutex);
                Sc().failures.push_back("message box has no button " + std::to_string(wanted));
            }
            chosen =
                shown->escapeButton() != nullptr ? shown->escapeButton() : buttons.back().first;
        }
        int result = wanted;
        for (const auto& [button, id] : buttons) {
            if (button == chosen) {
                result = id;
            }
        }
        return std::pair(QPointer<QAbstractButton>(chosen), result);
    };
    const auto [target, result] = press(answer->result, !answer->cancel && !answer->hold);
    std::lock_guard lock(Sc().mutex);
    Sc().boxes.push_back({text, caption, type, answer->hold ? 0 : result, fromWorker,
                          ownerWidget != nullptr ? owner : nullptr,
                          box->windowModality() != Qt::NonModal, IsProgramIcon(box->windowIcon())});
    if (answer->hold) {
        Sc().heldBox = shown;
        Sc().heldBoxRecord = Sc().boxes.size() - 1;
        Sc().finishHeldBox = [press](int wanted) {
            const auto [button, pressed] = press(wanted, true);
            if (button != nullptr) {
                button->click();
            }
            return pressed;
        };
        return;
    }
    QTimer::singleShot(0, box, [target = target] {
        if (target != nullptr) {
            target->click();
        }
    });
}

int ShowMessageBox(HWND owner, std::u16string_view text, std::u16string_view caption, UINT type) {
    const std::u16string textCopy(text);
    const std::u16string captionCopy(caption);
    if (IsWindowThread()) {
        return WaitHere<int>([&](std::function<void(int)> done) {
            StartMessageBox(ResolveOwner(owner, nullptr), textCopy, captionCopy, type, false,
                            std::move(done));
        });
    }
    const HWND workerWindow = WorkerWindow();
    return WaitThere<int>(
        [owner, workerWindow, textCopy, captionCopy, type](std::function<void(int)> done) {
            StartMessageBox(ResolveOwner(owner, workerWindow), textCopy, captionCopy, type, true,
                            std::move(done));
        },
        0);
}

namespace {

QStringList QtFilters(const std::vector<std::pair<std::u16string, std::u16string>>& filters) {
    QStringList result;
    for (const auto& [description, patterns] : filters) {
        QString desc = ToQt(description);
        QString pattern = ToQt(patterns);
        pattern.replace(u';', u' ');
        // Qt reads the patterns from the last parentheses of a filter.
        if (!desc.endsWith(QStringLiteral("(") + pattern + QStringLiteral(")"))) {
            desc += QStringLiteral(" (") + pattern + QStringLiteral(")");
        }
        result << desc;
    }
    return result;
}

// The state of one file dialog from the first showing to the answer, through the platform's
// checks (default extension, file must exist, overwrite prompt), each of which may send the
// user back to the dialog.
struct FileDialogRun : std::enable_shared_from_this<FileDialogRun> {
    FileRequest request;
    HWND owner;
    bool fromWorker;
    std::function<void(std::optional<std::u16string>)> done;

    void Show() {
        const auto answer = NextAnswer(true, "file dialog");
        if (answer) {
            std::lock_guard lock(Sc().mutex);
            Sc().files.push_back({request.open, request.title, request.fileName,
                                  request.defaultExtension, request.filterText, request.flags,
                                  answer->cancel ? u"" : answer->path});
        }
        if (answer && answer->hold) {
            auto self = shared_from_this();
            std::lock_guard lock(Sc().mutex);
            Sc().heldRecord = Sc().files.size() - 1;
            Sc().finishHeld = [self](const std::u16string& path) {
                if (path.empty()) {
                    self->done(std::nullopt);
                } else {
                    self->Check(path);
                }
            };
            return;
        }
        if (answer) {
            auto self = shared_from_this();
            QTimer::singleShot(0, [self, answer] {
                if (answer->cancel) {
                    self->done(std::nullopt);
                } else {
                    self->Check(answer->path);
                }
            });
            return;
        }
        UseProgramIcon();
        auto* dialog = new QFileDialog(OwnerWidget(owner), ToQt(request.title));
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setOption(QFileDialog::DontUseNativeDialog);
        dialog->setOption(QFileDialog::DontConfirmOverwrite);
        dialog->setAcceptMode(request.open ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
        dialog->setFileMode(request.open && (request.flags & OFN_FILEMUSTEXIST)
                                ? QFileDialog::ExistingFile
                                : QFileDialog::AnyFile);
        const QStringList filters = QtFilters(request.filters);
        if (!filters.isEmpty()) {
            dialog->setNameFilters(filters);
            if (request.filterIndex >= 1 && request.filterIndex <= filters.size()) {
                dialog->selectNameFilter(filters[request.filterIndex - 1]);
            }
        }
        if (!request.initialDir.empty()) {
            dialog->setDirectory(ToQt(request.initialDir));
        }
        if (!request.fileName.empty()) {
            dialog->selectFile(ToQt(request.fileName));
        }
        // A worker's dialog stays above its owner but leaves it usable (a Stop pressed meanwhile
        // takes effect once the dialog is answered); the window thread's is modal to its owner.
        dialog->setWindowModality(fromWorker ? Qt::NonModal : Qt::WindowModal);
        ShowSizeAndDateInFull(dialog);
        auto self = shared_from_this();
        auto finished = std::make_shared<bool>(false);
        QObject::connect(dialog, &QFileDialog::finished, dialog,
                         [self, dialog, finished](int result) {
                             *finished = true;
                             if (result != QDialog::Accepted || dialog->selectedFiles().isEmpty()) {
                                 self->done(std::nullopt);
                                 return;
                             }
                             self->Check(FromQt(dialog->selectedFiles().constFirst()));
                         });
        // A dialog that goes with its owner is cancelled.
        QObject::connect(dialog, &QObject::destroyed, [self, finished] {
            if (!*finished) {
                *finished = true;
                self->done(std::nullopt);
            }
        });
        dialog->show();
    }

    void Check(std::u16string path) {
        namespace fs = std::filesystem;
        const QString qpath = ToQt(path);
        const QString name = qpath.section(u'/', -1);
        if (!request.defaultExtension.empty() && !name.isEmpty() && !name.contains(u'.')) {
            path += u".";
            path += request.defaultExtension;
        }
        const fs::path native(ToQt(path).toStdString());
        std::error_code error;
        const bool exists = fs::exists(native, error);
        auto self = shared_from_this();
        const std::u16string title = request.title;
        if (request.open && (request.flags & OFN_FILEMUSTEXIST) && !exists) {
            const std::u16string text =
                path + u"\nFile not found.\nCheck the file name and try again.";
            StartMessageBox(owner, text, title, MB_OK | MB_ICONWARNING, fromWorker,
                            [self](int) { self->Show(); });
            return;
        }
        if (!request.open && (request.flags & OFN_OVERWRITEPROMPT) && exists) {
            const std::u16string text = FromQt(ToQt(path).section(u'/', -1)) +
                                        u" already exists.\nDo you want to replace it?";
            StartMessageBox(owner, text, title, MB_YESNO | MB_ICONWARNING, fromWorker,
                            [self, path](int answer) {
                                if (answer == IDYES) {
                                    self->done(path);
                                } else {
                                    self->Show();
                                }
                            });
            return;
        }
        done(path);
    }
};

} // namespace

std::optional<std::u16string> RunFileDialog(const FileRequest& request, HWND owner) {
    using Result = std::optional<std::u16string>;
    if (IsWindowThread()) {
        return WaitHere<Result>([&](std::function<void(Result)> done) {
            auto run = std::make_shared<FileDialogRun>();
            run->request = request;
            run->owner = ResolveOwner(owner, nullptr);
            run->fromWorker = false;
            run->done = std::move(done);
            run->Show();
        });
    }
    const HWND workerWindow = WorkerWindow();
    return WaitThere<Result>(
        [request, owner, workerWindow](std::function<void(Result)> done) {
            auto run = std::make_shared<FileDialogRun>();
            run->request = request;
            run->owner = ResolveOwner(owner, workerWindow);
            run->fromWorker = true;
            run->done = std::move(done);
            run->Show();
        },
        std::nullopt);
}

} // namespace kestrel::mfc::detail

namespace kestrel::mfc::testing {

using detail::Sc;

ScriptedUser::ScriptedUser() {
    std::lock_guard lock(Sc().mutex);
    Sc().active = true;
    Sc().answers.clear();
    Sc().boxes.clear();
    Sc().files.clear();
    Sc().failures.clear();
}

ScriptedUser::~ScriptedUser() {
    std::lock_guard lock(Sc().mutex);
    Sc().active = false;
    Sc().answers.clear();
    Sc().finishHeld = nullptr;
    Sc().finishHeldBox = nullptr;
    Sc().heldBox = nullptr;
}

void ScriptedUser::AnswerMessageBox(int result) {
    std::lock_guard lock(Sc().mutex);
    Sc().answers.push_back({false, result, {}, false});
}

void ScriptedUser::ChooseFile(std::u16string path) {
    std::lock_guard lock(Sc().mutex);
    Sc().answers.push_back({true, 0, std::move(path), false});
}

void ScriptedUser::HoldMessageBox() {
    std::lock_guard lock(Sc().mutex);
    Sc().answers.push_back({false, 0, {}, false, true});
}

bool ScriptedUser::MessageBoxHeld() const {
    std::lock_guard lock(Sc().mutex);
    return Sc().finishHeldBox != nullptr;
}

bool ScriptedUser::HeldMessageBoxIsActive() const {
    return detail::OnWindowThread(false, [] {
        std::lock_guard lock(Sc().mutex);
        return Sc().heldBox != nullptr && QApplication::activeWindow() == Sc().heldBox;
    });
}

void ScriptedUser::FinishHeldMessageBox(int result) {
    std::function<int(int)> finish;
    std::size_t record = 0;
    {
        std::lock_guard lock(Sc().mutex);
        finish = std::move(Sc().finishHeldBox);
        Sc().finishHeldBox = nullptr;
        Sc().heldBox = nullptr;
        record = Sc().heldBoxRecord;
        if (!finish) {
            Sc().failures.push_back("no held message box to finish");
            return;
        }
    }
    const int pressed = detail::OnWindowThread(0, [&] { return finish(result); });
    std::lock_guard lock(Sc().mutex);
    Sc().boxes[record].answer = pressed;
}

void ScriptedUser::CancelFileDialog() {
    std::lock_guard lock(Sc().mutex);
    Sc().answers.push_back({true, 0, {}, true});
}

void ScriptedUser::HoldFileDialog() {
    std::lock_guard lock(Sc().mutex);
    Sc().answers.push_back({true, 0, {}, false, true});
}

bool ScriptedUser::FileDialogHeld() const {
    std::lock_guard lock(Sc().mutex);
    return Sc().finishHeld != nullptr;
}

void ScriptedUser::FinishHeldFileDialog(std::u16string path) {
    std::function<void(std::u16string)> finish;
    {
        std::lock_guard lock(Sc().mutex);
        finish = std::move(Sc().finishHeld);
        Sc().finishHeld = nullptr;
        if (!finish) {
            Sc().failures.push_back("no held file dialog to finish");
            return;
        }
        Sc().files[Sc().heldRecord].answer = path;
    }
    detail::OnWindowThread(0, [&] {
        finish(std::move(path));
        return 0;
    });
}

std::vector<MessageBoxSeen> ScriptedUser::MessageBoxes() const {
    std::lock_guard lock(Sc().mutex);
    return Sc().boxes;
}

std::vector<FileDialogSeen> ScriptedUser::FileDialogs() const {
    std::lock_guard lock(Sc().mutex);
    return Sc().files;
}

std::vector<std::string> ScriptedUser::Failures() const {
    std::lock_guard lock(Sc().mutex);
    return Sc().failures;
}

bool ScriptedUser::Done() const {
    std::lock_guard lock(Sc().mutex);
    return Sc().answers.empty();
}

} // namespace kestrel::mfc::testing
