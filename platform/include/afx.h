// The class library's root: CObject with run-time class information, and
// CException, the base of the framework exceptions that code catches by pointer.
#pragma once

#include "cstring.h"
#include "wintypes.h"

class CObject;

struct CRuntimeClass {
    const char* m_lpszClassName;
    const CRuntimeClass* m_pBaseClass;
    CObject* (*m_pfnCreateObject)();
    bool IsDerivedFrom(const CRuntimeClass* base) const;
};

class CObject {
public:
    virtual ~CObject() = default;
    virtual const CRuntimeClass* GetRuntimeClass() const;
    bool IsKindOf(const CRuntimeClass* cls) const;
    static const CRuntimeClass classCObject;
};

#define RUNTIME_CLASS(cls) (&cls::class##cls)

#define DECLARE_DYNAMIC(cls)                                                                       \
public:                                                                                            \
    static const CRuntimeClass class##cls;                                                         \
    const CRuntimeClass* GetRuntimeClass() const override;

#define DECLARE_DYNCREATE(cls)                                                                     \
    DECLARE_DYNAMIC(cls)                                                                           \
    static CObject* CreateObject();

#define IMPLEMENT_DYNAMIC(cls, base)                                                               \
    const CRuntimeClass cls::class##cls = {#cls, RUNTIME_CLASS(base), nullptr};                    \
    const CRuntimeClass* cls::GetRuntimeClass() const { return &cls::class##cls; }

#define IMPLEMENT_DYNCREATE(cls, base)                                                             \
    CObject* cls::CreateObject() { return new cls; }                                               \
    const CRuntimeClass cls::class##cls = {#cls, RUNTIME_CLASS(base), &cls::CreateObject};         \
    const CRuntimeClass* cls::GetRuntimeClass() const { return &cls::class##cls; }

// Framework exceptions are thrown by pointer, caught as CException*, and end with Delete().
class CException : public CObject {
    DECLARE_DYNAMIC(CException)
public:
    // Copies the error text, cut to maxChars-1 characters, and sets *helpContext to 0.
    virtual BOOL GetErrorMessage(LPWSTR buffer, UINT maxChars, UINT* helpContext = nullptr) const;
    void Delete() { delete this; }

protected:
    CException() = default;
    // The text GetErrorMessage gives: each kind of exception supplies its own.
    virtual CString ErrorText() const { return CString(L"An unknown error occurred."); }
};
