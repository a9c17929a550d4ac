// Proxy credentials in the desktop's keyring through libsecret (the Secret
// Service: gnome-keyring, KWallet), part of the module wexl_desktop.so. One
// item per proxy and user, found by the proxy's "host:port"; the password
// is the item's secret and never leaves the keyring except to the caller.
#include "launcher/desktop_module.h"

#include <string.h>

#include <libsecret/secret.h>

namespace {

const SecretSchema *ProxySchema() {
    // The struct is built once and zeroed first. The zeroed attribute slots after "user" end the
    // attribute list.
    static const SecretSchema *schema = [] {
        static SecretSchema made;
        memset(&made, 0, sizeof made);
        made.name = "org.quorvel.wexllinux.ProxyCredentials";
        made.flags = SECRET_SCHEMA_NONE;
        made.attributes[0] = {"proxy", SECRET_SCHEMA_ATTRIBUTE_STRING};
        made.attributes[1] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return &made;
    }();
    return schema;
}

// Refuses a null text or one that does not fit with its NUL. For example, a 512-byte buffer takes
// at most 511 characters, and out is left untouched on refusal.
bool CopyOut(const char *text, char *out, size_t outSize) {
    if (!text || strlen(text) >= outSize) return false;
    memcpy(out, text, strlen(text) + 1);
    return true;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int WexlKeyringLookup(const char *hostPort,
                                                                        char *user, size_t userSize,
                                                                        char *password,
                                                                        size_t passwordSize) {
    // Zero sizes are refused here because the NUL writes below would otherwise go out of bounds.
    if (!hostPort || !user || !password || userSize == 0 || passwordSize == 0) return -1;
    user[0] = '\0';
    password[0] = '\0';
    GError *error = nullptr;
    // The table holds the callers' pointers without copying them, so it is released right after
    // the search.
    GHashTable *attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char *>("proxy"), const_cast<char *>(hostPort));
    // SECRET_SEARCH_UNLOCK lets the search unlock locked items. Without SECRET_SEARCH_ALL,
    // libsecret answers at most the first match.
    GList *items = secret_password_searchv_sync(
        ProxySchema(), attributes, static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK), nullptr,
        &error);
    g_hash_table_unref(attributes);
    if (error) {
        // Tries the error message first, then a short fixed text. If neither fits, user stays
        // empty.
        CopyOut(error->message, user, userSize) || CopyOut("keyring error", user, userSize);
        g_error_free(error);
        return -1;
    }
    int found = 0;
    for (GList *l = items; l && !found; l = l->next) {
        SecretRetrievable *item = SECRET_RETRIEVABLE(l->data);
        GHashTable *attrs = secret_retrievable_get_attributes(item);
        const char *name =
            attrs ? static_cast<const char *>(g_hash_table_lookup(attrs, "user")) : nullptr;
        SecretValue *value = secret_retrievable_retrieve_secret_sync(item, nullptr, nullptr);
        const char *secret = value ? secret_value_get_text(value) : nullptr;
        // The user name may already be copied when the password does not fit. The else branch then
        // clears both, so a half-filled pair never counts as found.
        if (name && *name && secret && CopyOut(name, user, userSize) &&
            CopyOut(secret, password, passwordSize)) {
            found = 1;
        } else {
            user[0] = '\0';
            password[0] = '\0';
        }
        if (value) secret_value_unref(value);
        if (attrs) g_hash_table_unref(attrs);
    }
    // Frees the list and drops the reference to each item.
    g_list_free_full(items, g_object_unref);
    return found;
}

extern "C" __attribute__((visibility("default"))) int WexlKeyringStore(const char *hostPort,
                                                                       const char *user,
                                                                       const char *password) {
    // An empty user name is refused, and the answer is 0.
    if (!hostPort || !user || !*user || !password) return 0;
    gchar *label = g_strdup_printf("Proxy %s (Quorvel Application Launcher)", hostPort);
    GError *error = nullptr;
    // Matching on both proxy and user makes a store for the same pair replace the existing item.
    // The label is what keyring managers show.
    gboolean ok =
        secret_password_store_sync(ProxySchema(), SECRET_COLLECTION_DEFAULT, label, password,
                                   nullptr, &error, "proxy", hostPort, "user", user, nullptr);
    g_free(label);
    // The error is discarded, so a failure shows only as 0.
    if (error) g_error_free(error);
    return ok ? 1 : 0;
}

extern "C" __attribute__((visibility("default"))) int WexlKeyringClear(const char *hostPort) {
    if (!hostPort) return 0;
    GError *error = nullptr;
    // Only the proxy attribute is given, so every item for hostPort is removed, whatever its user.
    // Finding no match is not an error, so the answer is then 1.
    secret_password_clear_sync(ProxySchema(), nullptr, &error, "proxy", hostPort, nullptr);
    if (error) {
        g_error_free(error);
        return 0;
    }
    return 1;
}
