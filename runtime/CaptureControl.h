#pragma once
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "runtime/InetAddress.h"

class CCapturing;
class CPropertyStore;
class IApplicationLog;

// The application's side of traffic capture: it owns the capture thread, the
// on/off switch and up to 50 CIDR filters on client addresses. The application
// object forwards its capture operations here.
class CCaptureControl {
public:
    static constexpr int kMaxFilters = 50;
    // "CaptureInclude" holds up to 4000 characters.
    static constexpr int kIncludeSize = 4001;
    // GetCaptureFilters stops appending once fewer bytes than this are left.
    static constexpr size_t kFilterTextReserve = 20;

    explicit CCaptureControl(IApplicationLog* application);
    ~CCaptureControl();
    CCaptureControl(const CCaptureControl&) = delete;
    CCaptureControl& operator=(const CCaptureControl&) = delete;

    // Start-up: creates and starts the capture thread on the file, then applies
    // "CaptureInclude", "Capture" and "CaptureClear". Without a running capture
    // thread capture cannot be switched on.
    void Initialize(const char* fileName, CPropertyStore& properties);
    // Switches capture off and stops, joins and deletes the capture thread.
    void Shutdown();

    // 1 when the bytes of a connection with this client (or peer) address are
    // to be captured. Called on every relayed block: the switch is read first
    // and the filter lock is taken only while capture is on.
    int IsCaptureAddress(const CInetAddress& address) const;
    // Switches capture on or off and returns the previous state (1 or 0).
    int ToggleCapture(int clear);
    void ClearCaptureFile();
    // Replaces the filters by the valid CIDR masks of the comma-separated text.
    // A text that names masks none of which parse selects no address at all:
    // a mistyped filter must never widen capture to every client.
    void SetCaptureFilters(const char* text);
    // The filters' CIDR texts joined by ","; returns the length written.
    int GetCaptureFilters(char* buffer, size_t size) const;

    int IsCaptureOn() const { return m_bCaptureOn.load(std::memory_order_acquire); }
    // The capture thread for the producers, or null.
    CCapturing* GetCapturing() const { return m_pCapturing.get(); }

private:
    int CopyFilters(CInetAddress* filters) const;

    IApplicationLog* m_application;
    std::unique_ptr<CCapturing> m_pCapturing;
    std::atomic<int> m_bCaptureOn{0};
    // Keeps the posted close/clear/open and the switch in step when two
    // operators toggle at once.
    std::mutex m_toggleLock;
    // Readers share it; SetCaptureFilters replaces the whole list at once.
    mutable std::shared_mutex m_filterLock;
    CInetAddress m_captureFilters[kMaxFilters];
    int m_nCaptureFilters = 0;
    // Set when the last filter text named masks but none of them parsed.
    bool m_bNoValidFilter = false;
};
