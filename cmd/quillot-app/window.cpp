/*
 * Opens the application's page in a GTK window holding a WebKit view, with both libraries loaded
 * at run time. runWindow first fills the function-pointer table through loadToolkit, then builds
 * the window and view, connects the policy and window signals, and blocks in the GTK main loop.
 * The signal handlers read that same table and a Policy holding the server's origin, so they
 * depend on runWindow having loaded the libraries first. Builds without QUILLOT_WINDOW get a
 * runWindow that always fails.
 */
#include "window.h"

#include <type_traits>

#if QUILLOT_WINDOW
#include <dlfcn.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#endif

namespace app {

#if QUILLOT_WINDOW

namespace {

// GTK and WebKitGTK are loaded only when a window opens, so that -serve,
// -version and -h neither need them nor carry their weight in memory. Only
// their declarations come from the headers; the type-checking cast macros
// (GTK_WINDOW and the like) would call into them and are not used.
struct Toolkit {
  // Each member has the exact type of the header's declaration, so the compiler checks every call
  // made through it. All members stay null until loadToolkit fills them.
  decltype(&::gtk_init_check) initCheck;
  decltype(&::gtk_window_new) windowNew;
  decltype(&::gtk_window_set_title) windowSetTitle;
  decltype(&::gtk_window_set_default_size) windowSetDefaultSize;
  decltype(&::gtk_window_set_geometry_hints) windowSetGeometryHints;
  decltype(&::gtk_container_add) containerAdd;
  decltype(&::gtk_widget_show_all) widgetShowAll;
  decltype(&::gtk_main) main;
  decltype(&::gtk_main_quit) mainQuit;
  decltype(&::webkit_web_context_new_ephemeral) webContextNewEphemeral;
  decltype(&::webkit_web_view_new_with_context) webViewNewWithContext;
  decltype(&::webkit_web_view_get_settings) webViewGetSettings;
  decltype(&::webkit_settings_set_enable_developer_extras) settingsSetEnableDeveloperExtras;
  decltype(&::webkit_settings_set_javascript_can_open_windows_automatically)
      settingsSetJavascriptCanOpenWindowsAutomatically;
  decltype(&::webkit_web_view_load_uri) webViewLoadUri;
  decltype(&::webkit_navigation_policy_decision_get_navigation_action) navigationPolicyDecisionGetNavigationAction;
  decltype(&::webkit_navigation_action_get_request) navigationActionGetRequest;
  decltype(&::webkit_uri_request_get_uri) uriRequestGetUri;
  decltype(&::webkit_policy_decision_ignore) policyDecisionIgnore;
  decltype(&::webkit_response_policy_decision_is_mime_type_supported) responsePolicyDecisionIsMimeTypeSupported;
};

// There is one table for the process, and runWindow loads it before any signal handler can use it.
Toolkit tk;

errs::Result<> loadToolkit() {
  // WebKitGTK brings GTK 3 with it; its symbols are found through it.
  void* lib = dlopen("libwebkit2gtk-4.1.so.0", RTLD_NOW | RTLD_GLOBAL);
  // dlerror tells why the library or one of its dependencies failed to load.
  if (lib == nullptr) return errs::Fail(errs::Errorf("load the web view: {}", dlerror()));
  errs::Result<> ok;
  // Casts dlsym's result to the field's own pointer type. Every name is looked up, but only the
  // first missing one is reported, because ok is overwritten only while it still holds success.
  auto sym = [&](auto& field, const char* name) {
    field = reinterpret_cast<std::remove_reference_t<decltype(field)>>(dlsym(lib, name));
    if (field == nullptr && ok) ok = errs::Fail(errs::Errorf("load the web view: {} is missing", name));
  };
  sym(tk.initCheck, "gtk_init_check");
  sym(tk.windowNew, "gtk_window_new");
  sym(tk.windowSetTitle, "gtk_window_set_title");
  sym(tk.windowSetDefaultSize, "gtk_window_set_default_size");
  sym(tk.windowSetGeometryHints, "gtk_window_set_geometry_hints");
  sym(tk.containerAdd, "gtk_container_add");
  sym(tk.widgetShowAll, "gtk_widget_show_all");
  sym(tk.main, "gtk_main");
  sym(tk.mainQuit, "gtk_main_quit");
  sym(tk.webContextNewEphemeral, "webkit_web_context_new_ephemeral");
  sym(tk.webViewNewWithContext, "webkit_web_view_new_with_context");
  sym(tk.webViewGetSettings, "webkit_web_view_get_settings");
  sym(tk.settingsSetEnableDeveloperExtras, "webkit_settings_set_enable_developer_extras");
  sym(tk.settingsSetJavascriptCanOpenWindowsAutomatically,
      "webkit_settings_set_javascript_can_open_windows_automatically");
  sym(tk.webViewLoadUri, "webkit_web_view_load_uri");
  sym(tk.navigationPolicyDecisionGetNavigationAction, "webkit_navigation_policy_decision_get_navigation_action");
  sym(tk.navigationActionGetRequest, "webkit_navigation_action_get_request");
  sym(tk.uriRequestGetUri, "webkit_uri_request_get_uri");
  sym(tk.policyDecisionIgnore, "webkit_policy_decision_ignore");
  sym(tk.responsePolicyDecisionIsMimeTypeSupported, "webkit_response_policy_decision_is_mime_type_supported");
  return ok;
}

// "scheme://host:port" of a URI, or "" when it has none.
std::string originOf(const char* uri) {
  std::string out;
  if (uri == nullptr) return out;
  GUri* u = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (u == nullptr) return out;
  const char* scheme = g_uri_get_scheme(u);
  const char* host = g_uri_get_host(u);
  if (scheme != nullptr && host != nullptr) {
    out = scheme;
    out += "://";
    out += host;
    int port = g_uri_get_port(u);
    if (port > 0) {
      out += ':';
      out += std::to_string(port);
    }
  }
  // Releases the parsed URI before answering.
  g_uri_unref(u);
  return out;
}

struct Policy {
  std::string origin;  // the server's own
};

// Returning TRUE tells WebKit the decision was made here; FALSE leaves it to WebKit's default
// handling.
gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer data) {
  const auto* policy = static_cast<const Policy*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      // Both of these decision types carry a navigation policy decision, which is what the
      // navigation calls below take.
      auto* nav = reinterpret_cast<WebKitNavigationPolicyDecision*>(decision);
      WebKitNavigationAction* action = tk.navigationPolicyDecisionGetNavigationAction(nav);
      WebKitURIRequest* req = tk.navigationActionGetRequest(action);
      const char* uri = tk.uriRequestGetUri(req);
      // about:blank has no host, so it would otherwise be refused; it is let through explicitly.
      bool blank = uri != nullptr && std::string_view(uri) == "about:blank";
      // A URI that fails to parse or has no host gives "", so it never matches a server origin
      // that has one. The comparison is textual: a URI must spell scheme, host and port exactly as
      // the server's URL does.
      if (!blank && originOf(uri) != policy->origin) {
        tk.policyDecisionIgnore(decision);  // leaving the server's origin opens nothing
        return TRUE;
      }
      return FALSE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      // What the view cannot show is dropped rather than downloaded.
      auto* resp = reinterpret_cast<WebKitResponsePolicyDecision*>(decision);
      if (!tk.responsePolicyDecisionIsMimeTypeSupported(resp)) {
        tk.policyDecisionIgnore(decision);
        return TRUE;
      }
      return FALSE;
    }
    default:
      return FALSE;
  }
}

// Requests for a new window (window.open, target=_blank) create none.
GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Destroying the window ends gtk_main, which lets runWindow return.
void onDestroy(GtkWidget*, gpointer) { tk.mainQuit(); }

}  // namespace

errs::Result<> runWindow(const WindowSpec& spec, const std::string& url) {
  if (auto loaded = loadToolkit(); !loaded) return loaded;
  // Given no argc or argv, GTK reads no command-line options. A false result means no display
  // could be opened.
  if (!tk.initCheck(nullptr, nullptr)) return errs::Fail(errs::Error("cannot open the display"));

  GtkWidget* win = tk.windowNew(GTK_WINDOW_TOPLEVEL);
  auto* window = reinterpret_cast<GtkWindow*>(win);
  tk.windowSetTitle(window, spec.title.c_str());
  tk.windowSetDefaultSize(window, spec.width, spec.height);
  // The geometry is zeroed first. Only the minimum fields count, since GDK_HINT_MIN_SIZE is the
  // only hint passed.
  GdkGeometry geometry{};
  geometry.min_width = spec.minWidth;
  geometry.min_height = spec.minHeight;
  tk.windowSetGeometryHints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);

  // An ephemeral context keeps cookies, caches and storage in memory only.
  WebKitWebContext* context = tk.webContextNewEphemeral();
  GtkWidget* view = tk.webViewNewWithContext(context);
  auto* webView = reinterpret_cast<WebKitWebView*>(view);
  WebKitSettings* settings = tk.webViewGetSettings(webView);
  // The inspector follows spec, and scripts may never open windows on their own.
  tk.settingsSetEnableDeveloperExtras(settings, spec.inspector ? TRUE : FALSE);
  tk.settingsSetJavascriptCanOpenWindowsAutomatically(settings, FALSE);

  // Static so that it outlives the view whose handler keeps a pointer to it. Each call resets the
  // origin from url.
  static Policy policy;
  policy.origin = originOf(url.c_str());
  g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), &policy);
  g_signal_connect(view, "create", G_CALLBACK(onCreate), nullptr);

  // The view fills the window, which becomes its container.
  tk.containerAdd(reinterpret_cast<GtkContainer*>(win), view);
  g_signal_connect(win, "destroy", G_CALLBACK(onDestroy), nullptr);
  // Loading starts before the window is shown.
  tk.webViewLoadUri(webView, url.c_str());
  tk.widgetShowAll(win);
  // Blocks until onDestroy calls gtk_main_quit.
  tk.main();
  return {};
}

#else

// Without the toolkit no window can open, so this always fails and points to -serve.
errs::Result<> runWindow(const WindowSpec&, const std::string&) {
  return errs::Fail(errs::Error("this build has no native window; start it with -serve"));
}

#endif

}  // namespace app
