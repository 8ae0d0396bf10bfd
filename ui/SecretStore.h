// Where the proxy password is kept: the desktop keyring, or memory only.
//
// The password never goes into the settings file. SystemSecretStore() uses the
// desktop keyring (libsecret, the Secret Service over D-Bus) when a session bus
// exists, else a store that keeps the text in memory for the run only. Tests
// set a store of their own with SetSecretStore.
#pragma once

#include "platform/Types.h"

#include <QHash>

#include <memory>

class TSecretStore {
public:
    virtual ~TSecretStore() = default;
    // "" when nothing is kept or the keyring cannot be reached.
    virtual UnicodeString Load(const UnicodeString& name) = 0;
    // An empty text removes the entry. False when the keyring refused it.
    virtual bool Store(const UnicodeString& name, const UnicodeString& secret) = 0;
};

class TMemorySecretStore : public TSecretStore {
public:
    UnicodeString Load(const UnicodeString& name) override;
    bool Store(const UnicodeString& name, const UnicodeString& secret) override;

private:
    QHash<UnicodeString, UnicodeString> Secrets;
};

// The store in use; made on first use.
TSecretStore& AppSecretStore();
// Replaces the store in use (null: back to the system's on next use).
void SetSecretStore(std::unique_ptr<TSecretStore> store);
