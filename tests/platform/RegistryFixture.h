// Shared set-up of the registry suites: an empty registry with no injected
// failures around every test, counted strings and handles that close themselves.
#pragma once
#include "kernel/host/HostRegistry.h"
#include "WideText.h"

#include <wdm.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace registrytest {

// A UNICODE_STRING over its own UTF-16 text.
class CountedString {
public:
    // Length is in bytes, two per UTF-16 unit, so "Level" gives 10; MaximumLength equals it,
    // leaving no room for a terminator; Buffer points into m_text, which is why copying is
    // deleted, and with it the implicit move: a copy would point into the other object's text.
    explicit CountedString(std::u16string text) : m_text(std::move(text)) {
        m_string.Length = USHORT(m_text.size() * sizeof(WCHAR));
        m_string.MaximumLength = m_string.Length;
        m_string.Buffer = widetext::W(m_text);
    }
    explicit CountedString(const std::string& utf8) : CountedString(widetext::Utf16(utf8)) {}
    explicit CountedString(const char* utf8) : CountedString(std::string(utf8)) {}
    CountedString(const CountedString&) = delete;
    CountedString& operator=(const CountedString&) = delete;

    // Valid only while this object lives.
    PUNICODE_STRING get() { return &m_string; }

private:
    std::u16string m_text;
    UNICODE_STRING m_string{};
};

// A key handle closed when the test lets go of it.
class ScopedKey {
public:
    ScopedKey() = default;
    ~ScopedKey() { Reset(); }
    ScopedKey(const ScopedKey&) = delete;
    ScopedKey& operator=(const ScopedKey&) = delete;

    // Closes any handle already held before the caller's Zw routine writes a new one, so reusing a
    // ScopedKey does not leave its old handle open.
    PHANDLE Out() {
        Reset();
        return &m_handle;
    }
    HANDLE get() const { return m_handle; }
    // A null handle means nothing is held, so Reset may run any number of times.
    void Reset() {
        if (m_handle) {
            ZwClose(m_handle);
            m_handle = nullptr;
        }
    }

private:
    HANDLE m_handle = nullptr;
};

class RegistryFixture : public testing::Test {
protected:
    // Each test starts from an empty tree with no queued injected failures; TearDown repeats both
    // so nothing reaches the next test.
    void SetUp() override {
        host::Registry::Clear();
        host::Registry::ClearFailures();
    }
    void TearDown() override {
        host::Registry::ClearFailures();
        host::Registry::Clear();
    }

    // ZwCreateKey of an absolute name, or of a relative one below `root`.
    static NTSTATUS Create(ScopedKey& key, const std::string& name, HANDLE root = nullptr,
                           ULONG* disposition = nullptr, ULONG options = REG_OPTION_NON_VOLATILE) {
        // The attributes point at keyName's buffer, so it must live until ZwCreateKey returns,
        // which it does as a local of this function.
        CountedString keyName(name);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, keyName.get(),
                                   OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
        return ZwCreateKey(key.Out(), KEY_ALL_ACCESS, &attributes, 0, nullptr, options,
                           disposition);
    }

    static NTSTATUS Open(ScopedKey& key, const std::string& name, HANDLE root = nullptr) {
        CountedString keyName(name);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, keyName.get(),
                                   OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
        // Opens with KEY_READ only.
        return ZwOpenKey(key.Out(), KEY_READ, &attributes);
    }

    static NTSTATUS Set(HANDLE key, const std::string& name, ULONG type,
                        const std::vector<uint8_t>& data) {
        CountedString valueName(name);
        // ZwSetValueKey takes a non-const data pointer, hence the const_cast; an empty vector
        // passes zero bytes.
        return ZwSetValueKey(key, valueName.get(), 0, type, const_cast<uint8_t*>(data.data()),
                             ULONG(data.size()));
    }
};

} // namespace registrytest
