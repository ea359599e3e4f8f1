#include "window.h"

#if QUILLOT_WINDOW
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#endif

namespace app {

#if QUILLOT_WINDOW

namespace {

// "scheme://host:port" of a URI, or "" when it has none.
std::string originOf(const char* uri) {
  std::string out;
  if (uri == nullptr) return out;
  GUri* u = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (u == nullptr) return out;
  const char* scheme = g_uri_get_scheme(u);
  const char* host = g_uri_get_host(u);
  if (scheme != nullptr && host != nullptr) {
    out = std::string(scheme) + "://" + host;
    int port = g_uri_get_port(u);
    if (port > 0) out += ":" + std::to_string(port);
  }
  g_uri_unref(u);
  return out;
}

struct Policy {
  std::string origin;  // the server's own
};

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer data) {
  const auto* policy = static_cast<const Policy*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      WebKitURIRequest* req = webkit_navigation_action_get_request(action);
      const char* uri = webkit_uri_request_get_uri(req);
      bool blank = uri != nullptr && std::string_view(uri) == "about:blank";
      if (!blank && originOf(uri) != policy->origin) {
        webkit_policy_decision_ignore(decision);  // leaving the server's origin opens nothing
        return TRUE;
      }
      return FALSE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      // What the view cannot show is dropped rather than downloaded.
      auto* resp = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_mime_type_supported(resp)) {
        webkit_policy_decision_ignore(decision);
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

}  // namespace

errs::Result<> runWindow(const WindowSpec& spec, const std::string& url) {
  if (!gtk_init_check(nullptr, nullptr)) return errs::fail(errs::Error("cannot open the display"));

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), spec.width, spec.height);
  GdkGeometry geometry{};
  geometry.min_width = spec.minWidth;
  geometry.min_height = spec.minHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &geometry, GDK_HINT_MIN_SIZE);

  // An ephemeral context keeps cookies, caches and storage in memory only.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  GtkWidget* view = webkit_web_view_new_with_context(context);
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_enable_developer_extras(settings, spec.inspector ? TRUE : FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  static Policy policy;
  policy.origin = originOf(url.c_str());
  g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), &policy);
  g_signal_connect(view, "create", G_CALLBACK(onCreate), nullptr);

  gtk_container_add(GTK_CONTAINER(win), view);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
  gtk_widget_show_all(win);
  gtk_main();
  return {};
}

#else

errs::Result<> runWindow(const WindowSpec&, const std::string&) {
  return errs::fail(errs::Error("this build has no native window; start it with -serve"));
}

#endif

}  // namespace app
