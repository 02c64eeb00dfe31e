// The start-up services of the programs' application objects: the shell manager and the
// visual manager. On our platform the look is Qt's, so they only record the choice.
#pragma once

#include <afxwin.h>

class CShellManager : public CObject {
public:
    CShellManager();
    ~CShellManager() override;
};

class CMFCVisualManager : public CObject {
    DECLARE_DYNCREATE(CMFCVisualManager)
public:
    CMFCVisualManager() = default;
    // Makes a visual manager of this class the default one.
    static void SetDefaultManager(CRuntimeClass* pRTIDefaultManager);
    static CMFCVisualManager* GetInstance();
};

class CMFCVisualManagerWindows : public CMFCVisualManager {
    DECLARE_DYNCREATE(CMFCVisualManagerWindows)
public:
    CMFCVisualManagerWindows() = default;
};
