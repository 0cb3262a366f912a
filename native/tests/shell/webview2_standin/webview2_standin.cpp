// A stand-in for WebView2Loader.dll and the runtime behind it, for tests of the Windows shell under Wine,
// where no WebView2 runtime runs. It implements, over the SDK's own interface declarations, the environment,
// controller, web view and settings objects the shell uses, records every request the shell makes, and plays
// the page from a script.
//
// VELMORA_STANDIN_RECORD names a file that gets one JSON object per line, in order, for everything the shell
// asks for ({"what":"settings",...}, "script", "navigate", "posted", "response", ...). VELMORA_STANDIN_SCRIPT
// names a file of steps, one per line, run on the UI thread once the shell has opened its page:
//   request <uri>                  a request of the page, answered through WebResourceRequested
//   message <source uri> <text>    a web message the page posts (text as window.chrome.webview.postMessage)
//   await <id>                     waits (up to 60 s) until the shell posts an answer with that id
//   wait <ms>                      lets the page sit idle that long
//   navigate <uri>                 a top-level navigation the page starts
//   new-window <uri>               a link that asks for a new window
//   window                         records the host window's style, size, place, DPI and icon
//   close                          closes the host window as its system menu's Close would
//   when-offered <id> <step>       runs <step> only when the answer to <id> (an update check) was an offer,
//                                  with "$rid" in it replaced by the offer's handle, as the page goes on to
//                                  install an offered update and passes over a null answer
// The interfaces are implemented as C vtables (CINTERFACE): every method the shell is not expected to call
// records {"what":"unexpected"} and fails, so a new call into the web view shows up in the tests.
#define CINTERFACE
#include <windows.h>
// windows.h before the COM headers
#include <objbase.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "WebView2.h"

// The objects are C structs whose first member is the interface, as COM lays them out; the casts between
// the two are the point of this file.
// NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast,cppcoreguidelines-owning-memory)
namespace {

using nlohmann::json;

// Goes through std::filesystem::path, whose native text on Windows is UTF-16, so u8string() does
// the conversion. Null gives an empty text, which means a record field filled through this
// function cannot tell null from empty; the entry point at the end tests browser_folder itself for
// that reason.
std::string utf8(LPCWSTR text) {
    if (text == nullptr) {
        return {};
    }
    const std::u8string converted = std::filesystem::path(text).u8string();
    return {converted.begin(), converted.end()};
}

// The bytes are copied into a u8string first, because path would read a plain std::string in the
// process's code page instead of as UTF-8.
std::wstring wide(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end())).wstring();
}

// A copy the caller frees with CoTaskMemFree, as the web view hands out texts.
LPWSTR co_text(const std::wstring& text) {
    // One element more than size() leaves room for the terminator: L"GET" takes 4 wide characters,
    // 8 bytes on Windows.
    auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    if (copy != nullptr) {
        // The range runs one past size(), so the terminator that c_str() guarantees is copied
        // along with the text.
        std::copy(text.c_str(), text.c_str() + text.size() + 1, copy);
    }
    return copy;
}

// An unset variable gives the same empty text as an empty one. Callers take that as "not in use":
// without a record path nothing is written, and without a script path there are no steps.
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// Appends one line per call and opens the file anew each time. The stream closes at the end of
// write(), so the lines already written are in the file even if the process ends abruptly straight
// afterwards.
class Recorder {
  public:
    Recorder() : path_(environment("VELMORA_STANDIN_RECORD")) {}
    void write(const json& line) {
        if (path_.empty()) {
            return;
        }
        // Calls can come in on threads other than the UI thread, and record() notes such calls
        // instead of refusing them. The lock keeps their lines from mixing.
        const std::lock_guard lock(mutex_);
        std::ofstream out(std::filesystem::path(std::u8string(path_.begin(), path_.end())),
                          std::ios::app | std::ios::binary);
        // An indent of -1 keeps each object on a single line, as line breaks inside texts are
        // escaped; the test reads the file line by line and parses each one. With `replace`,
        // invalid UTF-8 becomes a replacement character, where the default handler would throw out
        // of a COM call.
        out << line.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
    }

  private:
    std::string path_;
    std::mutex mutex_;
};

// Built on first use, so the record path is read from the environment once and a later change of
// the variable has no effect.
Recorder& recorder() {
    static Recorder instance;
    return instance;
}

// --- Methods nobody should call: one function per vtable slot, which records the slot and fails.

void record_unexpected(const char* vtable, std::size_t slot);

// Each pair of vtable type and slot gets a function of its own, which is how a call with no usable
// arguments still knows where it came in. It declares no parameters, whatever the slot's real
// signature is; that fits conventions where the caller cleans the stack, as on x64.
template <typename Vtbl, std::size_t Slot>
HRESULT STDMETHODCALLTYPE unexpected_call() {
    record_unexpected(typeid(Vtbl).name(), Slot);
    return E_NOTIMPL;
}

// Treats the vtable struct as a plain array of pointers, so it must hold nothing but function
// pointers. The fold writes the slots in order from 0.
template <typename Vtbl, std::size_t... Slots>
void fill_unexpected(Vtbl& table, std::index_sequence<Slots...>) {
    auto* slots = reinterpret_cast<void**>(&table);
    ((slots[Slots] = reinterpret_cast<void*>(&unexpected_call<Vtbl, Slots>)), ...);
}

// A vtable whose every slot records an unexpected call, for the object to fill in what it implements.
template <typename Vtbl>
Vtbl unexpected_vtable() {
    Vtbl table{};
    // The slot count comes from the struct's size: a vtable with only the three IUnknown methods
    // is 24 bytes on x64, which gives 3 and the slots 0 to 2. A vtable that grows with the SDK
    // header is therefore covered without a change here.
    fill_unexpected(table, std::make_index_sequence<sizeof(Vtbl) / sizeof(void*)>{});
    return table;
}

// --- Objects: `Iface` first, then a reference count and the object's own state.

template <typename Self, typename Iface>
struct ComObject {  // NOLINT(bugprone-crtp-constructor-accessibility): the objects are plain C structs
    // Must stay the first member, and the derived structs must stay without virtual functions:
    // of() casts the interface pointer straight back to the object, which holds only while both
    // have the same address.
    Iface iface{};
    // Starts at 1, the reference of whoever wrote `new`. Event arguments give it up with a Release
    // after the event; the runtime's long-lived objects keep theirs, so the shell's own releases
    // do not bring them to zero.
    std::atomic<ULONG> refs{1};

    static Self* of(Iface* iface) { return reinterpret_cast<Self*>(iface); }
    Iface* as_interface() { return &iface; }

    // QueryInterface, AddRef and Release of a vtable; the object answers for IUnknown and `iids`.
    template <typename Vtbl>
    static void unknown_slots(Vtbl& table) {
        // The lambdas capture nothing, as they have to convert to plain function pointers; the
        // object is reached through `self`. A match hands out a reference the caller must release,
        // and an unknown id clears `out` as COM requires.
        table.QueryInterface = [](Iface* self, REFIID iid, void** out) -> HRESULT {
            if (out == nullptr) {
                return E_POINTER;
            }
            // One pointer serves all the ids in the list, so an id belongs there only if its
            // interface's vtable is a leading part of Iface's vtable.
            for (const IID* known : Self::iids()) {
                if (IsEqualIID(iid, *known)) {
                    *out = self;
                    ++of(self)->refs;
                    return S_OK;
                }
            }
            *out = nullptr;
            return E_NOINTERFACE;
        };
        table.AddRef = [](Iface* self) -> ULONG { return ++of(self)->refs; };
        table.Release = [](Iface* self) -> ULONG {
            // The count is copied before the delete because the object is gone afterwards.
            const ULONG left = --of(self)->refs;
            if (left == 0) {
                // Deletes through Self, not ComObject: there is no virtual destructor, and only
                // this way do the derived struct's destructor and its members' destructors run.
                delete of(self);
            }
            return left;
        };
    }
};

// A handler the shell registered: held with a reference of its own, called through its C vtable.
template <typename Handler>
class HandlerList {
  public:
    HandlerList() = default;
    HandlerList(const HandlerList&) = delete;
    HandlerList& operator=(const HandlerList&) = delete;
    ~HandlerList() = default;  // the process ends with them

    // Takes a reference because the handler is called long after the registering call has
    // returned. Tokens count up from 1 and are not reused, so a zeroed token matches no entry.
    EventRegistrationToken add(Handler* handler) {
        handler->lpVtbl->AddRef(handler);
        handlers_.emplace_back(++next_token_, handler);
        return EventRegistrationToken{next_token_};
    }
    void remove(EventRegistrationToken token) {
        // The release sits inside the predicate, which is applied once to each entry, so the
        // list's reference is given back exactly when the entry goes. An unknown token changes
        // nothing.
        std::erase_if(handlers_, [&](const auto& entry) {
            if (entry.first != token.value) {
                return false;
            }
            entry.second->lpVtbl->Release(entry.second);
            return true;
        });
    }
    template <typename Sender, typename Args>
    void invoke(Sender* sender, Args* args) const {
        // Walks over a copy, since a handler may register or remove handlers while it runs and so
        // change the vector under the loop. A handler added during an event is first called at the
        // next one. The results of Invoke are not looked at.
        const auto copy = handlers_;
        for (const auto& [token, handler] : copy) {
            handler->lpVtbl->Invoke(handler, sender, args);
        }
    }
    [[nodiscard]] std::size_t size() const { return handlers_.size(); }

  private:
    std::vector<std::pair<INT64, Handler*>> handlers_;
    INT64 next_token_ = 0;
};

// --- The requests the test's page makes, as event arguments.

struct Response final : ComObject<Response, ICoreWebView2WebResourceResponse> {
    // QueryInterface in ComObject reads this list; each object type must have one, with IUnknown
    // in it.
    static const std::vector<const IID*>& iids() {
        static const std::vector<const IID*> kKnown{&IID_IUnknown, &IID_ICoreWebView2WebResourceResponse};
        return kKnown;
    }
    Response(IStream* body, int status_code, std::wstring reason_phrase, std::wstring header_text)
        : content(body),
          status(status_code),
          reason(std::move(reason_phrase)),
          headers(std::move(header_text)) {
        // The vtable is built on the first construction and shared by all objects of the type, so
        // its slots must find their state through of(self). The order inside matters: the
        // recording defaults go in first, and the real methods then overwrite their slots. The
        // other objects below follow the same pattern.
        static ICoreWebView2WebResourceResponseVtbl table = [] {
            auto t = unexpected_vtable<ICoreWebView2WebResourceResponseVtbl>();
            unknown_slots(t);
            t.get_StatusCode = [](ICoreWebView2WebResourceResponse* self, int* value) -> HRESULT {
                *value = of(self)->status;
                return S_OK;
            };
            return t;
        }();
        iface.lpVtbl = &table;
        // A response without a body has a null stream. Otherwise a reference is taken, so that the
        // stream lives until the script step has read it, even when the shell releases its own
        // right after creating the response.
        if (content != nullptr) {
            content->lpVtbl->AddRef(content);
        }
    }
    Response(const Response&) = delete;
    Response& operator=(const Response&) = delete;
    ~Response() {
        if (content != nullptr) {
            content->lpVtbl->Release(content);
        }
    }

    // Everything the body stream holds, from its start.
    [[nodiscard]] std::string body() const {
        std::string bytes;
        if (content == nullptr) {
            return bytes;
        }
        // Rewinds first, because the stream's position may be at its end after it was filled;
        // reading on from there would give an empty body.
        LARGE_INTEGER start{};
        content->lpVtbl->Seek(content, start, STREAM_SEEK_SET, nullptr);
        std::array<char, 65536> chunk{};
        ULONG read = 0;
        // At the end of a stream Read may still report success, so the zero count is what ends the
        // loop. With a stream that fills the buffer, 100000 bytes arrive as 65536, then 34464,
        // then 0.
        while (SUCCEEDED(
                   content->lpVtbl->Read(content, chunk.data(), static_cast<ULONG>(chunk.size()), &read)) &&
               read > 0) {
            bytes.append(chunk.data(), read);
        }
        return bytes;
    }

    // Null, or a stream this object holds one reference to.
    IStream* content;
    int status;
    std::wstring reason;
    std::wstring headers;
};

// The script's `request` step carries only an address, so that is the only state; the method reads
// as GET for each request.
struct Request final : ComObject<Request, ICoreWebView2WebResourceRequest> {
    static const std::vector<const IID*>& iids() {
        static const std::vector<const IID*> kKnown{&IID_IUnknown, &IID_ICoreWebView2WebResourceRequest};
        return kKnown;
    }
    explicit Request(std::wstring address) : uri(std::move(address)) {
        static ICoreWebView2WebResourceRequestVtbl table = [] {
            auto t = unexpected_vtable<ICoreWebView2WebResourceRequestVtbl>();
            unknown_slots(t);
            t.get_Uri = [](ICoreWebView2WebResourceRequest* self, LPWSTR* value) -> HRESULT {
                *value = co_text(of(self)->uri);
                return S_OK;
            };
            t.get_Method = [](ICoreWebView2WebResourceRequest*, LPWSTR* value) -> HRESULT {
                *value = co_text(L"GET");
                return S_OK;
            };
            return t;
        }();
        iface.lpVtbl = &table;
    }
    std::wstring uri;
};

// Arguments of one page request. The object owns the Request it makes and, once the shell has put
// one, the Response. The script step raises the event with it and afterwards looks at `response`
// to see what the shell answered.
struct ResourceRequested final : ComObject<ResourceRequested, ICoreWebView2WebResourceRequestedEventArgs> {
    static const std::vector<const IID*>& iids() {
        static const std::vector<const IID*> kKnown{&IID_IUnknown,
                                                    &IID_ICoreWebView2WebResourceRequestedEventArgs};
        return kKnown;
    }
    explicit ResourceRequested(std::wstring uri) : request(new Request(std::move(uri))) {
        static ICoreWebView2WebResourceRequestedEventArgsVtbl table = [] {
            auto t = unexpected_vtable<ICoreWebView2WebResourceRequestedEventArgsVtbl>();
            unknown_slots(t);
            t.get_Request = [](ICoreWebView2WebResourceRequestedEventArgs* self,
                               ICoreWebView2WebResourceRequest** value) -> HRESULT {
                // The extra reference belongs to the caller, which releases it; the object's own
                // stays until the destructor.
                ++of(self)->request->refs;
                *value = of(self)->request->as_interface();
                return S_OK;
            };
            t.put_Response = [](ICoreWebView2WebResourceRequestedEventArgs* self,
                                ICoreWebView2WebResourceResponse* value) -> HRESULT {
                // The new response gets its reference before the old one loses its own, so putting
                // the same object twice does not drop it to zero in between. Null takes the answer
                // away again.
                if (value != nullptr) {
                    value->lpVtbl->AddRef(value);
                }
                if (Response* old = std::exchange(of(self)->response, Response::of(value))) {
                    old->iface.lpVtbl->Release(&old->iface);
                }
                return S_OK;
            };
            t.get_ResourceContext = [](ICoreWebView2WebResourceRequestedEventArgs*,
                                       COREWEBVIEW2_WEB_RESOURCE_CONTEXT* value) -> HRESULT {
                *value = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT;
                return S_OK;
            };
            return t;
        }();
        iface.lpVtbl = &table;
    }
    ResourceRequested(const ResourceRequested&) = delete;
    ResourceRequested& operator=(const ResourceRequested&) = delete;
    ~ResourceRequested() {
        request->iface.lpVtbl->Release(&request->iface);
        if (response != nullptr) {
            response->iface.lpVtbl->Release(&response->iface);
        }
    }
    Request* request;
    // Still null after the event when no handler answered; the record then says `answered` false.
    Response* response = nullptr;
};

// Arguments of one web message. `source` is whatever address the script names, which lets a test
// post as a foreign page without any navigation.
struct MessageReceived final : ComObject<MessageReceived, ICoreWebView2WebMessageReceivedEventArgs> {
    static const std::vector<const IID*>& iids() {
        static const std::vector<const IID*> kKnown{&IID_IUnknown,
                                                    &IID_ICoreWebView2WebMessageReceivedEventArgs};
        return kKnown;
    }
    MessageReceived(std::wstring source_uri, std::wstring message)
        : source(std::move(source_uri)), text(std::move(message)) {
        static ICoreWebView2WebMessageReceivedEventArgsVtbl table = [] {
            auto t = unexpected_vtable<ICoreWebView2WebMessageReceivedEventArgsVtbl>();
            unknown_slots(t);
            t.get_Source = [](ICoreWebView2WebMessageReceivedEventArgs* self, LPWSTR* value) -> HRESULT {
                *value = co_text(of(self)->source);
                return S_OK;
            };
            // The page posts a string, so its JSON form is that string quoted: the text {"id":1}
            // comes back as "{\"id\":1}". A reader has to parse twice here, while
            // TryGetWebMessageAsString below gives the text as posted.
            t.get_WebMessageAsJson = [](ICoreWebView2WebMessageReceivedEventArgs* self,
                                        LPWSTR* value) -> HRESULT {
                *value = co_text(wide(json(utf8(of(self)->text.c_str())).dump()));
                return S_OK;
            };
            t.TryGetWebMessageAsString = [](ICoreWebView2WebMessageReceivedEventArgs* self,
                                            LPWSTR* value) -> HRESULT {
                *value = co_text(of(self)->text);
                return S_OK;
            };
            return t;
        }();
        iface.lpVtbl = &table;
    }
    std::wstring source;
    std::wstring text;
};

// Used both for the shell's own Navigate and for the script's `navigate` step. The handler's
// verdict comes back through `cancel`, which the raiser reads after invoke() and before its
// Release.
struct NavigationStarting final : ComObject<NavigationStarting, ICoreWebView2NavigationStartingEventArgs> {
    static const std::vector<const IID*>& iids() {
        static const std::vector<const IID*> kKnown{&IID_IUnknown,
                                                    &IID_ICoreWebView2NavigationStartingEventArgs};
        return kKnown;
    }
    explicit NavigationStarting(std::wstring address) : uri(std::move(address)) {
        static ICoreWebView2NavigationStartingEventArgsVtbl table = [] {
            auto t = unexpected_vtable<ICoreWebView2NavigationStartingEventArgsVtbl>();
            unknown_slots(t);
            t.get_Uri = [](ICoreWebView2NavigationStartingEventArgs* self, LPWSTR* value) -> HRESULT {
                *value = co_text(of(self)->uri);
                return S_OK;
            };
            t.get_IsUserInitiated = [](ICoreWebView2NavigationStartingEventArgs*, BOOL* value) -> HRESULT {
                *value = TRUE;
                return S_OK;
            };
            t.get_Cancel = [](ICoreWebView2NavigationStartingEventArgs* self, BOOL* value) -> HRESULT {
                *value = of(self)->cancel;
                return S_OK;
            };
            t.put_Cancel = [](ICoreWebView2NavigationStartingEventArgs* self, BOOL value) -> HRESULT {
                of(self)->cancel = value;
                return S_OK;
            };
            return t;
        }();
        iface.lpVtbl = &table;
    }
    std::wstring uri;
    // Starts as FALSE, so a navigation goes ahead unless a handler cancels it.
    BOOL cancel = FALSE;
};

struct NewWindowRequested final : ComObject<NewWindowRequested, ICoreWebView2NewWindowRequestedEventArgs> {
    static const std::vector<const IID*>& iids() {
        static const std::vector<const IID*> kKnown{&IID_IUnknown,
                                                    &IID_ICoreWebView2NewWindowRequestedEventArgs};
        return kKnown;
    }
    explicit NewWindowRequested(std::wstring address) : uri(std::move(address)) {
        static ICoreWebView2NewWindowRequestedEventArgsVtbl table = [] {
            auto t = unexpected_vtable<ICoreWebView2NewWindowRequestedEventArgsVtbl>();
            unknown_slots(t);
            t.get_Uri = [](ICoreWebView2NewWindowRequestedEventArgs* self, LPWSTR* value) -> HRESULT {
                *value = co_text(of(self)->uri);
                return S_OK;
            };
            t.get_IsUserInitiated = [](ICoreWebView2NewWindowRequestedEventArgs*, BOOL* value) -> HRESULT {
                *value = TRUE;
                return S_OK;
            };
            t.put_Handled = [](ICoreWebView2NewWindowRequestedEventArgs* self, BOOL value) -> HRESULT {
                of(self)->handled = value;
                return S_OK;
            };
            t.get_Handled = [](ICoreWebView2NewWindowRequestedEventArgs* self, BOOL* value) -> HRESULT {
                *value = of(self)->handled;
                return S_OK;
            };
            // Only notes that a web view was supplied; it neither keeps the pointer nor takes a
            // reference. The record then shows whether the shell tried to open the link in a
            // window of its own.
            t.put_NewWindow = [](ICoreWebView2NewWindowRequestedEventArgs* self, ICoreWebView2*) -> HRESULT {
                of(self)->new_window_given = true;
                return S_OK;
            };
            return t;
        }();
        iface.lpVtbl = &table;
    }
    std::wstring uri;
    BOOL handled = FALSE;
    bool new_window_given = false;
};

// --- The runtime: one environment, controller, web view and settings object per process, living as long as
// the process.

class Runtime;
// Declared ahead of the class because Runtime::tick, whose body is inside the class, already calls
// it.
Runtime& runtime();

struct Settings final : ComObject<Settings, ICoreWebView2Settings3> {
    // Settings3 extends Settings2, which extends Settings, so each older vtable is the beginning
    // of the newest and the one object can answer for all of them.
    static const std::vector<const IID*>& iids() {
        static const std::vector<const IID*> kKnown{&IID_IUnknown, &IID_ICoreWebView2Settings,
                                                    &IID_ICoreWebView2Settings2, &IID_ICoreWebView2Settings3};
        return kKnown;
    }
    // Defined below the Runtime class, like the constructors of the other long-lived objects,
    // since their vtable slots use Runtime's members and need the complete type.
    Settings();
};

struct WebView final : ComObject<WebView, ICoreWebView2> {
    static const std::vector<const IID*>& iids() {
        static const std::vector<const IID*> kKnown{&IID_IUnknown, &IID_ICoreWebView2};
        return kKnown;
    }
    WebView();
    // Created with the one reference the web view keeps. get_Settings adds another for each
    // caller.
    Settings* settings = new Settings();
    std::vector<std::wstring> scripts;
    std::vector<std::pair<std::wstring, COREWEBVIEW2_WEB_RESOURCE_CONTEXT>> filters;
    // Changes only when a Navigate of the shell goes through uncancelled. The script's `navigate`
    // step raises the event but leaves this as it is.
    std::wstring source = L"about:blank";
    HandlerList<ICoreWebView2WebResourceRequestedEventHandler> resource_requested;
    HandlerList<ICoreWebView2WebMessageReceivedEventHandler> message_received;
    HandlerList<ICoreWebView2NavigationStartingEventHandler> navigation_starting;
    HandlerList<ICoreWebView2NewWindowRequestedEventHandler> new_window_requested;
};

struct Controller final : ComObject<Controller, ICoreWebView2Controller> {
    static const std::vector<const IID*>& iids() {
        static const std::vector<const IID*> kKnown{&IID_IUnknown, &IID_ICoreWebView2Controller};
        return kKnown;
    }
    Controller();
    // The window the shell asked to host the web view in; the steps `window` and `close` act on
    // it.
    HWND parent = nullptr;
    RECT bounds{};
    BOOL visible = TRUE;
    bool closed = false;
    WebView* web_view = new WebView();
};

struct Environment final : ComObject<Environment, ICoreWebView2Environment> {
    static const std::vector<const IID*>& iids() {
        static const std::vector<const IID*> kKnown{&IID_IUnknown, &IID_ICoreWebView2Environment};
        return kKnown;
    }
    Environment();
    Controller* controller = new Controller();
};

// The one runtime of the process: its UI thread, its queue of work for later and the test's script.
class Runtime {
  public:
    // The thread that first calls runtime() counts as the UI thread from then on. In practice that
    // is the caller of the loader's entry point, and it must run a message loop, or nothing queued
    // here ever happens.
    Runtime() : ui_thread_(GetCurrentThreadId()) {
        const std::string script_path = environment("VELMORA_STANDIN_SCRIPT");
        if (!script_path.empty()) {
            // The whole script is read once at the start. Empty lines are dropped, so they do not
            // count as steps, and a trailing carriage return is cut off so that it does not end up
            // in an address or a message.
            std::ifstream script(
                std::filesystem::path(std::u8string(script_path.begin(), script_path.end())));
            for (std::string line; std::getline(script, line);) {
                if (!line.empty() && line.back() == '\r') {
                    line.pop_back();
                }
                if (!line.empty()) {
                    steps_.push_back(std::move(line));
                }
            }
        }
        // Without a window the timer belongs to this thread, and its callback runs when the thread
        // dispatches messages. That puts the deferred work and the script steps on the UI thread,
        // between the shell's own messages. The 5 ms are a lower bound.
        SetTimer(nullptr, 0, 5, &Runtime::tick);
    }

    // Takes the line by value to add the field. It compares the calling thread, not the one an
    // object was made on, so a call into the web view from a worker thread shows as false and
    // fails the test's check on each record.
    void record(json line) {
        line["ui_thread"] = GetCurrentThreadId() == ui_thread_;
        recorder().write(line);
    }

    // Runs `work` on the UI thread after the current call, as the runtime calls its completion handlers.
    void later(std::function<void()> work) { later_.push_back(std::move(work)); }

    // run() uses it unchecked. That holds because steps start only when page_open is set, which
    // takes a Navigate on a web view reached through this environment.
    Environment* environment_object = nullptr;
    // Set by the first uncancelled Navigate and not taken back. Until then the script stands still
    // while the deferred callbacks already run.
    bool page_open = false;
    std::vector<std::int64_t> answered;  // ids of the answers the shell posted
    // The `value` of each answer, null if it had none; a second answer with the same id replaces
    // the first. `when-offered` reads it.
    std::map<std::int64_t, json> answer_values;

  private:
    // A timer callback gets no object pointer, so it finds the one runtime through the function.
    static void CALLBACK tick(HWND, UINT, UINT_PTR, DWORD) { runtime().step(); }

    void step() {
        while (!later_.empty()) {
            // Moved out and popped before it runs, because the work may queue more: the
            // environment's completion handler can ask for a controller, which calls later()
            // again. The loop carries on until the queue is empty, so such a chain can finish
            // within one tick.
            auto work = std::move(later_.front());
            later_.pop_front();
            work();
        }
        if (!page_open || next_ >= steps_.size()) {
            return;
        }
        // Runs at most one step per tick, so the shell can handle its messages between steps. A
        // step that returns false is tried again at the next tick, since next_ has not moved.
        if (run(steps_[next_])) {
            ++next_;
            // Cleared so that the next waiting step measures from its own first try.
            waiting_since_ = 0;
            // Reached once, right after the last step. For the script `window`, `close`, next_
            // goes 0, 1, 2 and `done` follows the second step. An empty script records no `done`.
            if (next_ == steps_.size()) {
                record({{"what", "done"}});
            }
        }
    }

    // One step; false while it waits.
    bool run(const std::string& line);

    DWORD ui_thread_;
    std::deque<std::function<void()>> later_;
    std::vector<std::string> steps_;
    std::size_t next_ = 0;
    // The tick count in milliseconds at the first try of the current waiting step; 0 means no wait
    // is running.
    ULONGLONG waiting_since_ = 0;
};

Runtime& runtime() {
    static Runtime instance;
    return instance;
}

// The slot counts from 0 with the IUnknown methods first, so 0 to 2 are QueryInterface, AddRef and
// Release and 3 is the interface's first own method. That leads from a record line back to the
// method in the SDK's vtable declaration.
void record_unexpected(const char* vtable, std::size_t slot) {
    runtime().record({{"what", "unexpected"}, {"vtable", vtable}, {"slot", slot}});
}

void record_setting(const char* name, BOOL value) {
    // Comparing with FALSE turns the BOOL, an integer, into a JSON true or false, which is what
    // the test reads it as.
    runtime().record({{"what", "settings"}, {"name", name}, {"value", value != FALSE}});
}

Settings::Settings() {
    static ICoreWebView2Settings3Vtbl table = [] {
        auto t = unexpected_vtable<ICoreWebView2Settings3Vtbl>();
        unknown_slots(t);
        // Every switch the shell may set is recorded by its name; the shell reads none back.
        // NOLINTNEXTLINE(cppcoreguidelines-macro-usage): one setter per name, the name also as text
#define VELMORA_RECORDED_SETTING(name)                                  \
    t.put_##name = [](ICoreWebView2Settings3*, BOOL value) -> HRESULT { \
        record_setting(#name, value);                                   \
        return S_OK;                                                    \
    }
        // A new switch the shell sets needs a line here. Without one its slot keeps the failing
        // default, which records `unexpected` and makes the clean-run check fail; the get_ slots
        // are left that way too.
        VELMORA_RECORDED_SETTING(IsScriptEnabled);
        VELMORA_RECORDED_SETTING(IsWebMessageEnabled);
        VELMORA_RECORDED_SETTING(AreDefaultScriptDialogsEnabled);
        VELMORA_RECORDED_SETTING(IsStatusBarEnabled);
        VELMORA_RECORDED_SETTING(AreDevToolsEnabled);
        VELMORA_RECORDED_SETTING(AreDefaultContextMenusEnabled);
        VELMORA_RECORDED_SETTING(AreHostObjectsAllowed);
        VELMORA_RECORDED_SETTING(IsZoomControlEnabled);
        VELMORA_RECORDED_SETTING(IsBuiltInErrorPageEnabled);
        VELMORA_RECORDED_SETTING(AreBrowserAcceleratorKeysEnabled);
#undef VELMORA_RECORDED_SETTING
        return t;
    }();
    iface.lpVtbl = &table;
}

WebView::WebView() {
    static ICoreWebView2Vtbl table = [] {
        auto t = unexpected_vtable<ICoreWebView2Vtbl>();
        unknown_slots(t);
        t.get_Settings = [](ICoreWebView2* self, ICoreWebView2Settings** value) -> HRESULT {
            // Hands out the oldest settings interface, as the method's signature demands. The
            // shell gets at the newer switches by asking that same pointer for Settings2 or
            // Settings3.
            Settings* held = of(self)->settings;
            ++held->refs;
            *value = reinterpret_cast<ICoreWebView2Settings*>(held->as_interface());
            return S_OK;
        };
        t.get_Source = [](ICoreWebView2* self, LPWSTR* value) -> HRESULT {
            *value = co_text(of(self)->source);
            return S_OK;
        };
        t.AddScriptToExecuteOnDocumentCreated =
            [](ICoreWebView2* self, LPCWSTR script,
               ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) -> HRESULT {
            WebView* view = of(self);
            view->scripts.emplace_back(script != nullptr ? script : L"");
            // Taken after the script was added, so it counts from 1: the first script is recorded
            // with index 1 and gets the id script-1.
            const std::size_t index = view->scripts.size();
            runtime().record({{"what", "script"},
                              {"index", index},
                              {"text", utf8(script)},
                              {"page_open", runtime().page_open}});
            // The completion handler is optional. When there is one, it is called later and not
            // from inside this call, so it needs a reference for the meantime; the lambda gives
            // that back after the call.
            if (handler != nullptr) {
                handler->lpVtbl->AddRef(handler);
                runtime().later([handler, index] {
                    const std::wstring id = L"script-" + std::to_wstring(index);
                    handler->lpVtbl->Invoke(handler, S_OK, id.c_str());
                    handler->lpVtbl->Release(handler);
                });
            }
            return S_OK;
        };
        t.AddWebResourceRequestedFilter = [](ICoreWebView2* self, LPCWSTR uri,
                                             COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) -> HRESULT {
            // Kept for filtered(), which decides whether a scripted request reaches the shell at
            // all.
            of(self)->filters.emplace_back(uri != nullptr ? uri : L"", context);
            runtime().record(
                {{"what", "filter"}, {"uri", utf8(uri)}, {"context", static_cast<int>(context)}});
            return S_OK;
        };
        t.add_WebResourceRequested = [](ICoreWebView2* self,
                                        ICoreWebView2WebResourceRequestedEventHandler* handler,
                                        EventRegistrationToken* token) -> HRESULT {
            *token = of(self)->resource_requested.add(handler);
            runtime().record({{"what", "handler"}, {"event", "WebResourceRequested"}});
            return S_OK;
        };
        t.add_WebMessageReceived = [](ICoreWebView2* self,
                                      ICoreWebView2WebMessageReceivedEventHandler* handler,
                                      EventRegistrationToken* token) -> HRESULT {
            *token = of(self)->message_received.add(handler);
            runtime().record({{"what", "handler"}, {"event", "WebMessageReceived"}});
            return S_OK;
        };
        t.add_NavigationStarting = [](ICoreWebView2* self,
                                      ICoreWebView2NavigationStartingEventHandler* handler,
                                      EventRegistrationToken* token) -> HRESULT {
            *token = of(self)->navigation_starting.add(handler);
            runtime().record({{"what", "handler"}, {"event", "NavigationStarting"}});
            return S_OK;
        };
        t.add_NewWindowRequested = [](ICoreWebView2* self,
                                      ICoreWebView2NewWindowRequestedEventHandler* handler,
                                      EventRegistrationToken* token) -> HRESULT {
            *token = of(self)->new_window_requested.add(handler);
            runtime().record({{"what", "handler"}, {"event", "NewWindowRequested"}});
            return S_OK;
        };
        t.remove_WebResourceRequested = [](ICoreWebView2* self, EventRegistrationToken token) -> HRESULT {
            of(self)->resource_requested.remove(token);
            return S_OK;
        };
        t.remove_WebMessageReceived = [](ICoreWebView2* self, EventRegistrationToken token) -> HRESULT {
            of(self)->message_received.remove(token);
            return S_OK;
        };
        t.remove_NavigationStarting = [](ICoreWebView2* self, EventRegistrationToken token) -> HRESULT {
            of(self)->navigation_starting.remove(token);
            return S_OK;
        };
        t.remove_NewWindowRequested = [](ICoreWebView2* self, EventRegistrationToken token) -> HRESULT {
            of(self)->new_window_requested.remove(token);
            return S_OK;
        };
        t.Navigate = [](ICoreWebView2* self, LPCWSTR uri) -> HRESULT {
            WebView* view = of(self);
            const std::wstring address = uri != nullptr ? uri : L"";
            // The number of scripts is taken at the moment of the call, which lets a test prove
            // that all of them were registered before the page was asked for.
            runtime().record({{"what", "navigate"}, {"uri", utf8(uri)}, {"scripts", view->scripts.size()}});
            // Navigate returns before the event is raised. The lambda keeps its own copy of the
            // address, since the caller's text need not outlive the call.
            runtime().later([view, address] {
                auto* args = new NavigationStarting(address);
                view->navigation_starting.invoke(&view->iface, &args->iface);
                // Read before the Release below, which deletes the arguments unless a handler kept
                // a reference.
                const bool cancelled = args->cancel != FALSE;
                args->iface.lpVtbl->Release(&args->iface);
                runtime().record(
                    {{"what", "navigation"}, {"uri", utf8(address.c_str())}, {"cancelled", cancelled}});
                // Only a navigation that was let through opens the page, and with it starts the
                // script.
                if (!cancelled) {
                    view->source = address;
                    runtime().page_open = true;
                }
            });
            return S_OK;
        };
        t.PostWebMessageAsJson = [](ICoreWebView2*, LPCWSTR text) -> HRESULT {
            // Parsing with exceptions off gives a discarded value for bad text, which is no object
            // and so is not taken for an answer.
            json message = json::parse(utf8(text), nullptr, false);
            // An integer `id` marks an answer to a call; batches of events have none. Only answers
            // are kept for `await` and `when-offered`. This has to come before the record below,
            // which moves the message away.
            if (message.is_object() && message.contains("id") && message["id"].is_number_integer()) {
                runtime().answered.push_back(message["id"].get<std::int64_t>());
                runtime().answer_values[message["id"].get<std::int64_t>()] = message.value("value", json());
            }
            runtime().record({{"what", "posted"}, {"message", std::move(message)}});
            return S_OK;
        };
        t.PostWebMessageAsString = [](ICoreWebView2*, LPCWSTR text) -> HRESULT {
            runtime().record({{"what", "posted_text"}, {"text", utf8(text)}});
            return S_OK;
        };
        return t;
    }();
    iface.lpVtbl = &table;
}

Controller::Controller() {
    static ICoreWebView2ControllerVtbl table = [] {
        auto t = unexpected_vtable<ICoreWebView2ControllerVtbl>();
        unknown_slots(t);
        t.get_IsVisible = [](ICoreWebView2Controller* self, BOOL* value) -> HRESULT {
            *value = of(self)->visible;
            return S_OK;
        };
        t.put_IsVisible = [](ICoreWebView2Controller* self, BOOL value) -> HRESULT {
            of(self)->visible = value;
            runtime().record({{"what", "visible"}, {"value", value != FALSE}});
            return S_OK;
        };
        t.get_Bounds = [](ICoreWebView2Controller* self, RECT* value) -> HRESULT {
            *value = of(self)->bounds;
            return S_OK;
        };
        // Each change is recorded, so the last `bounds` line is the rectangle in force; the window
        // test compares that one with the client area.
        t.put_Bounds = [](ICoreWebView2Controller* self, RECT value) -> HRESULT {
            of(self)->bounds = value;
            runtime().record(
                {{"what", "bounds"}, {"rect", {value.left, value.top, value.right, value.bottom}}});
            return S_OK;
        };
        // Accepted without a record, since it carries nothing to check, and left at the default it
        // would count as unexpected.
        t.NotifyParentWindowPositionChanged = [](ICoreWebView2Controller*) -> HRESULT { return S_OK; };
        t.get_ParentWindow = [](ICoreWebView2Controller* self, HWND* value) -> HRESULT {
            *value = of(self)->parent;
            return S_OK;
        };
        // Marks and records the close but frees nothing: the object is still there for references
        // the shell has yet to release.
        t.Close = [](ICoreWebView2Controller* self) -> HRESULT {
            of(self)->closed = true;
            runtime().record({{"what", "controller_closed"}});
            return S_OK;
        };
        t.get_CoreWebView2 = [](ICoreWebView2Controller* self, ICoreWebView2** value) -> HRESULT {
            WebView* view = of(self)->web_view;
            ++view->refs;
            *value = view->as_interface();
            return S_OK;
        };
        return t;
    }();
    iface.lpVtbl = &table;
}

Environment::Environment() {
    static ICoreWebView2EnvironmentVtbl table = [] {
        auto t = unexpected_vtable<ICoreWebView2EnvironmentVtbl>();
        unknown_slots(t);
        t.CreateCoreWebView2Controller =
            [](ICoreWebView2Environment* self, HWND parent,
               ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) -> HRESULT {
            // There is one controller per environment, so a second call would get the same object
            // with a new parent. The lambda below may hold it as a bare pointer because the
            // environment keeps its reference. The handler gets no reference of its own and must
            // add one to keep the controller.
            Controller* made = of(self)->controller;
            made->parent = parent;
            runtime().record({{"what", "controller"}, {"parent_is_window", IsWindow(parent) != FALSE}});
            handler->lpVtbl->AddRef(handler);
            runtime().later([made, handler] {
                handler->lpVtbl->Invoke(handler, S_OK, made->as_interface());
                handler->lpVtbl->Release(handler);
            });
            return S_OK;
        };
        // The reference from `new` goes to the caller. Putting the response into a request adds
        // another, so the shell can release its own right away.
        t.CreateWebResourceResponse = [](ICoreWebView2Environment*, IStream* content, int status,
                                         LPCWSTR reason, LPCWSTR headers,
                                         ICoreWebView2WebResourceResponse** value) -> HRESULT {
            *value = (new Response(content, status, reason != nullptr ? reason : L"",
                                   headers != nullptr ? headers : L""))
                         ->as_interface();
            return S_OK;
        };
        t.get_BrowserVersionString = [](ICoreWebView2Environment*, LPWSTR* value) -> HRESULT {
            *value = co_text(L"stand-in");
            return S_OK;
        };
        return t;
    }();
    iface.lpVtbl = &table;
}

// Bodies can be any bytes, images for example, and JSON text can hold only valid Unicode; hex
// carries them unchanged.
std::string hex(const std::string& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        // char may be signed, and a byte such as 0xE9 would then give a negative index. As
        // unsigned it splits into 14 and 9 and becomes "e9".
        const auto byte = static_cast<unsigned char>(c);
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
    }
    return text;
}

bool filtered(const WebView& view, const std::wstring& uri) {
    for (const auto& [pattern, context] : view.filters) {
        const bool matches = !pattern.empty() && pattern.back() == L'*'
                                 ? uri.starts_with(std::wstring_view(pattern).substr(0, pattern.size() - 1))
                                 : uri == pattern;
        // A filter for one kind of resource does not match here, even if its address does, because
        // scripted requests are meant to depend on the address alone.
        if (matches && context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL) {
            return true;
        }
    }
    return false;
}

json window_facts(HWND window) {
    RECT client{};
    RECT frame{};
    GetClientRect(window, &client);
    GetWindowRect(window, &frame);
    MONITORINFO monitor{};
    // GetMonitorInfoW fails unless the size is set beforehand.
    monitor.cbSize = sizeof(monitor);
    GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &monitor);
    std::wstring title(256, L'\0');
    // GetWindowTextW returns the length without the terminator, so the resize cuts the
    // 256-character buffer down to the text: 16 characters for "Velmora Launcher".
    title.resize(
        static_cast<std::size_t>(GetWindowTextW(window, title.data(), static_cast<int>(title.size()))));
    // Looks at the icon of the window class; one set on the window alone with WM_SETICON would not
    // show here.
    const auto icon = GetClassLongPtrW(window, GCLP_HICON);
    return {{"what", "window"},
            {"style", static_cast<std::uint32_t>(GetWindowLongPtrW(window, GWL_STYLE))},
            {"ex_style", static_cast<std::uint32_t>(GetWindowLongPtrW(window, GWL_EXSTYLE))},
            {"client", {client.right - client.left, client.bottom - client.top}},
            {"frame", {frame.left, frame.top, frame.right, frame.bottom}},
            {"work", {monitor.rcWork.left, monitor.rcWork.top, monitor.rcWork.right, monitor.rcWork.bottom}},
            {"dpi", GetDpiForWindow(window)},
            {"icon", icon != 0},
            {"title", utf8(title.c_str())},
            {"visible", IsWindowVisible(window) != FALSE}};
}

bool Runtime::run(const std::string& line) {
    // Splits at the first space only, so `rest` keeps the spaces inside a message. A step without
    // a space, such as `close`, is all verb and has an empty rest.
    const std::size_t space = line.find(' ');
    const std::string verb = line.substr(0, space);
    const std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
    Controller* controller = environment_object->controller;
    WebView* view = controller->web_view;
    if (verb == "request") {
        const std::wstring uri = wide(rest);
        // As in a real web view, a request no filter covers does not reach the shell. It is still
        // recorded, without an `answered` field, so the number of responses matches the number of
        // requests.
        if (!filtered(*view, uri)) {
            record({{"what", "response"}, {"uri", rest}, {"filtered", false}});
            return true;
        }
        auto* args = new ResourceRequested(uri);
        // The answer must be there when the handlers return, as the step reads it straight away. A
        // handler asking for a deferral would hit a slot that records `unexpected` and fails.
        view->resource_requested.invoke(&view->iface, &args->iface);
        json line_record = {
            {"what", "response"}, {"uri", rest}, {"filtered", true}, {"answered", args->response != nullptr}};
        if (const Response* response = args->response) {
            line_record["status"] = response->status;
            line_record["reason"] = utf8(response->reason.c_str());
            line_record["headers"] = utf8(response->headers.c_str());
            line_record["body_hex"] = hex(response->body());
        }
        // Releases the arguments only after the response was read, because this normally deletes
        // both.
        args->iface.lpVtbl->Release(&args->iface);
        record(std::move(line_record));
        return true;
    }
    if (verb == "message") {
        // The first space of the rest parts the source address from the text. Without one, the
        // whole rest is the source and the message is empty.
        const std::size_t gap = rest.find(' ');
        auto* args = new MessageReceived(wide(rest.substr(0, gap)),
                                         wide(gap == std::string::npos ? "" : rest.substr(gap + 1)));
        view->message_received.invoke(&view->iface, &args->iface);
        args->iface.lpVtbl->Release(&args->iface);
        // Done as soon as the handlers return. The shell's answer may come later, so a step that
        // depends on it needs an `await` in between.
        return true;
    }
    if (verb == "await") {
        const std::int64_t id = std::stoll(rest);
        // `answered` keeps all ids seen so far, so an answer that came before this step, or in
        // another order than the awaits, still counts.
        if (std::ranges::find(answered, id) != answered.end()) {
            return true;
        }
        if (waiting_since_ == 0) {
            waiting_since_ = GetTickCount64();
        } else if (GetTickCount64() - waiting_since_ > 60000) {
            // Gives up by recording a timeout and moving on, so that a later `close` still ends
            // the program in order instead of leaving it to the 120 s limit of the test.
            record({{"what", "timeout"}, {"id", id}});
            return true;
        }
        return false;
    }
    if (verb == "wait") {
        if (waiting_since_ == 0) {
            waiting_since_ = GetTickCount64();
        }
        // On the first try the difference is close to 0, so `wait 200` returns false until 200 ms
        // have passed. Ticks go on in between, and with them deferred work and the shell's
        // messages.
        return GetTickCount64() - waiting_since_ >= std::stoull(rest);
    }
    if (verb == "navigate") {
        auto* args = new NavigationStarting(wide(rest));
        view->navigation_starting.invoke(&view->iface, &args->iface);
        // Only the verdict is recorded. Even an uncancelled navigation changes neither the source
        // nor page_open, so the steps after it run as before.
        record({{"what", "navigation"}, {"uri", rest}, {"cancelled", args->cancel != FALSE}});
        args->iface.lpVtbl->Release(&args->iface);
        return true;
    }
    if (verb == "new-window") {
        auto* args = new NewWindowRequested(wide(rest));
        view->new_window_requested.invoke(&view->iface, &args->iface);
        record({{"what", "new_window"},
                {"uri", rest},
                {"handled", args->handled != FALSE},
                {"new_window_given", args->new_window_given}});
        args->iface.lpVtbl->Release(&args->iface);
        return true;
    }
    if (verb == "window") {
        record(window_facts(controller->parent));
        return true;
    }
    if (verb == "close") {
        record({{"what", "close"}});
        // Posted, not sent: the step returns before the window procedure sees WM_CLOSE, so a
        // `close` at the end of a script still gets its `done` line written before the shell
        // starts to shut down.
        PostMessageW(controller->parent, WM_CLOSE, 0, 0);
        return true;
    }
    if (verb == "when-offered") {
        const std::size_t gap = rest.find(' ');
        const std::int64_t id = std::stoll(rest.substr(0, gap));
        const auto answer = answer_values.find(id);
        // An answer not yet there, a null or other value without `rid`, or a missing step all
        // count as done without running anything. The step does not wait by itself, so an `await`
        // for the same id belongs before it.
        if (answer == answer_values.end() || !answer->second.is_object() || !answer->second.contains("rid") ||
            gap == std::string::npos) {
            return true;
        }
        std::string step = rest.substr(gap + 1);
        // Replaces each occurrence. dump() writes the handle as JSON, so with rid 7 the text
        // {"rid":$rid} becomes {"rid":7}, and a text handle would bring its own quotes.
        for (auto at = step.find("$rid"); at != std::string::npos; at = step.find("$rid")) {
            step.replace(at, 4, answer->second["rid"].dump());
        }
        // Passes the inner result on. If the inner step is still waiting, the whole line runs
        // again at the next tick and the replacement is made afresh.
        return run(step);
    }
    // An unknown verb is recorded and passed over, so a typing error in a script shows in the
    // record without stopping the run.
    record({{"what", "bad_step"}, {"line", line}});
    return true;
}

}  // namespace

// The loader's entry point: the environment is handed over asynchronously, as the real one does.
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    // The first call creates the runtime, which fixes the UI thread, loads the script and starts
    // the timer, so it has to come from the thread that pumps the shell's messages.
    Runtime& state = runtime();
    state.record({{"what", "environment"},
                  {"browser_folder", browser_folder != nullptr ? json(utf8(browser_folder)) : json(nullptr)},
                  {"user_data_folder", utf8(user_data_folder)},
                  {"options", options != nullptr},
                  {"command_line", utf8(GetCommandLineW())}});
    // Made once; a further call is recorded but gets the same environment.
    if (state.environment_object == nullptr) {
        state.environment_object = new Environment();
    }
    Environment* created = state.environment_object;
    // Held across the return, since the callback runs at a later tick. The caller therefore has to
    // go back to its message loop before it sees the environment.
    handler->lpVtbl->AddRef(handler);
    state.later([handler, created] {
        handler->lpVtbl->Invoke(handler, S_OK, created->as_interface());
        handler->lpVtbl->Release(handler);
    });
    return S_OK;
}

// In the real loader a null version means that no runtime is installed; the fixed text makes a
// caller that asks beforehand go on.
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
    GetAvailableCoreWebView2BrowserVersionString(PCWSTR, LPWSTR* version) {
    *version = co_text(L"stand-in");
    return S_OK;
}
// NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast,cppcoreguidelines-owning-memory)
