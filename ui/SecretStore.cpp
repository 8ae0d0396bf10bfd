// libsecret's headers name members "signals": they come before any Qt header.
#include <libsecret/secret.h>

#include "ui/SecretStore.h"

#include <QByteArray>

namespace {

const SecretSchema* ProxySchema() {
    static const SecretSchema schema = {
        "org.corvina.Proxy",
        SECRET_SCHEMA_NONE,
        {{"name", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr};
    return &schema;
}

class TKeyringSecretStore : public TSecretStore {
public:
    UnicodeString Load(const UnicodeString& name) override {
        GError* error = nullptr;
        const QByteArray n = name.toUtf8();
        gchar* secret =
            secret_password_lookup_sync(ProxySchema(), nullptr, &error, "name", n.constData(), nullptr);
        if (error) g_error_free(error);
        if (!secret) return {};
        const UnicodeString text = QString::fromUtf8(secret);
        secret_password_free(secret);
        return text;
    }
    bool Store(const UnicodeString& name, const UnicodeString& secret) override {
        GError* error = nullptr;
        const QByteArray n = name.toUtf8();
        bool ok;
        if (secret.isEmpty()) {
            secret_password_clear_sync(ProxySchema(), nullptr, &error, "name", n.constData(), nullptr);
            ok = error == nullptr;
        } else {
            const QByteArray s = secret.toUtf8();
            ok =
                secret_password_store_sync(ProxySchema(), SECRET_COLLECTION_DEFAULT, "Corvina proxy password",
                                           s.constData(), nullptr, &error, "name", n.constData(), nullptr);
        }
        if (error) {
            g_error_free(error);
            ok = false;
        }
        return ok;
    }
};

std::unique_ptr<TSecretStore>& storeSlot() {
    static std::unique_ptr<TSecretStore> store;
    return store;
}

} // namespace

UnicodeString TMemorySecretStore::Load(const UnicodeString& name) {
    return Secrets.value(name);
}

bool TMemorySecretStore::Store(const UnicodeString& name, const UnicodeString& secret) {
    if (secret.isEmpty())
        Secrets.remove(name);
    else
        Secrets.insert(name, secret);
    return true;
}

TSecretStore& AppSecretStore() {
    auto& store = storeSlot();
    if (!store) {
        // Without a session bus libsecret would try to start one: memory only then.
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            store = std::make_unique<TMemorySecretStore>();
        else
            store = std::make_unique<TKeyringSecretStore>();
    }
    return *store;
}

void SetSecretStore(std::unique_ptr<TSecretStore> store) {
    storeSlot() = std::move(store);
}
