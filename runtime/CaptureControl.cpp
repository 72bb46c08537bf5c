/*
 * Decides which traffic is to be recorded and steers the thread that writes it. Initialize builds
 * the thread, loads the filters and then sets the switch from the properties. Producers ask
 * IsCaptureAddress, which reads the atomic switch and, while it is on, checks the filter list
 * under a shared lock. Toggling, clearing and shutdown take turns on one mutex; the filters have
 * their own lock, so a toggle does not hold up address checks.
 */
#include "runtime/CaptureControl.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "runtime/ApplicationLog.h"
#include "runtime/Capturing.h"
#include "runtime/LogLevel.h"
#include "runtime/PropertyStore.h"
#include "runtime/TextUtil.h"

namespace {

const char kStartFailed[] = "Unable to start capture thread";
const char kFilterAdded[] = "Capture filter added CIDR mask '%s'";
const char kFilterRejected[] = "Capture filter rejected CIDR mask '%s' due to format error";
const char kNoValidFilter[] = "Capture filter list has no valid CIDR mask: no connection is captured";
const char kOutOfMemory[] = "Capture: Out of memory";
const char kIncludeKey[] = "CaptureInclude";
const char kCaptureKey[] = "Capture";
const char kClearKey[] = "CaptureClear";

}  // namespace

CCaptureControl::CCaptureControl(IApplicationLog* application) : m_application(application) {}

CCaptureControl::~CCaptureControl()
{
    Shutdown();
}

void CCaptureControl::Initialize(const char* fileName, CPropertyStore& properties)
{
    // Ends the thread of an earlier call first; reset alone would build the new object before
    // deleting the old one.
    Shutdown();
    m_pCapturing.reset(new (std::nothrow) CCapturing(m_application, fileName));
    if (!m_pCapturing || !m_pCapturing->Start(CCapturing::kThreadName)) {
        // Requests posted to a thread that never runs would fill its queue and
        // then block every producer, so the object is dropped.
        m_pCapturing.reset();
        if (m_application)
            m_application->Log(LOG_ERROR, kStartFailed);
    }
    char include[kIncludeSize];
    properties.GetString(kIncludeKey, include, sizeof include);
    if (include[0] != '\0')
        SetCaptureFilters(include);
    int clear = properties.GetInt(kClearKey, 0);
    // The filters are already in place, so they apply from the first record. Shutdown left the
    // switch at 0, so this toggle turns capture on.
    if (properties.GetInt(kCaptureKey, 0) == 1)
        ToggleCapture(clear);
    else if (clear && m_pCapturing)
        ClearCaptureFile();
}

void CCaptureControl::Shutdown()
{
    std::lock_guard<std::mutex> guard(m_toggleLock);
    m_bCaptureOn.store(0, std::memory_order_release);
    // The destructor stops the thread and waits for it.
    m_pCapturing.reset();
}

int CCaptureControl::IsCaptureAddress(const CInetAddress& address) const
{
    if (!m_bCaptureOn.load(std::memory_order_acquire))
        return 0;
    std::shared_lock<std::shared_mutex> guard(m_filterLock);
    // Must come before the count test: a list whose masks were all rejected also has the count 0,
    // which would otherwise select every address.
    if (m_bNoValidFilter)
        return 0;
    if (m_nCaptureFilters == 0)
        return 1;
    for (int i = 0; i < m_nCaptureFilters; ++i) {
        const CInetAddress& filter = m_captureFilters[i];
        // A filter that is not set matches every address.
        if (!filter.IsSet() || filter.MatchesCidr(address))
            return 1;
    }
    return 0;
}

int CCaptureControl::ToggleCapture(int clear)
{
    std::lock_guard<std::mutex> guard(m_toggleLock);
    int wasOn = m_bCaptureOn.load(std::memory_order_acquire);
    if (!m_pCapturing)
        return wasOn;
    if (wasOn) {
        m_pCapturing->StopCapture(clear);
        m_bCaptureOn.store(0, std::memory_order_release);
    } else {
        // The open request is queued before the switch goes on, because the capture thread drops
        // records that reach it while no file is open.
        m_pCapturing->StartCapture(clear);
        m_bCaptureOn.store(1, std::memory_order_release);
    }
    return wasOn;
}

void CCaptureControl::ClearCaptureFile()
{
    std::lock_guard<std::mutex> guard(m_toggleLock);
    if (m_pCapturing)
        m_pCapturing->RequestClear();
}

void CCaptureControl::SetCaptureFilters(const char* text)
{
    size_t length = text ? strlen(text) : 0;
    std::unique_ptr<char[]> copy(new (std::nothrow) char[length + 1]);
    if (!copy) {
        if (m_application)
            m_application->Log(LOG_ERROR, kOutOfMemory);
        return;
    }
    memcpy(copy.get(), text ? text : "", length + 1);
    char* fields[kMaxFilters + 1];
    int count = kMaxFilters + 1;
    SplitFields(copy.get(), fields, &count, ",");

    // Built aside and swapped in whole, so a reader never sees a half-made list.
    CInetAddress filters[kMaxFilters];
    int valid = 0;
    int named = 0;
    for (int i = 0; i < count; ++i) {
        if (fields[i][0] == '\0')
            continue;
        ++named;
        // A rejected mask leaves valid unchanged, so the next field is parsed into the same slot:
        // good, bad, good fills slots 0 and 1 and gives valid 2.
        if (filters[valid].ParseCidr(fields[i])) {
            ++valid;
            if (m_application)
                m_application->Log(LOG_INFO, kFilterAdded, fields[i]);
        } else if (m_application) {
            m_application->Log(LOG_ERROR, kFilterRejected, fields[i]);
        }
    }
    bool noValidFilter = named > 0 && valid == 0;
    if (noValidFilter && m_application)
        m_application->Log(LOG_ERROR, kNoValidFilter);
    // The lock covers only the copying, not the parsing or logging. List, count and flag change
    // together because IsCaptureAddress reads all three.
    std::unique_lock<std::shared_mutex> guard(m_filterLock);
    for (int i = 0; i < valid; ++i)
        m_captureFilters[i] = filters[i];
    m_nCaptureFilters = valid;
    m_bNoValidFilter = noValidFilter;
}

int CCaptureControl::CopyFilters(CInetAddress* filters) const
{
    // The caller's array needs room for kMaxFilters entries. Copying lets GetCaptureFilters format
    // the text without holding the lock.
    std::shared_lock<std::shared_mutex> guard(m_filterLock);
    for (int i = 0; i < m_nCaptureFilters; ++i)
        filters[i] = m_captureFilters[i];
    return m_nCaptureFilters;
}

int CCaptureControl::GetCaptureFilters(char* buffer, size_t size) const
{
    if (!buffer || size == 0)
        return 0;
    buffer[0] = '\0';
    CInetAddress filters[kMaxFilters];
    int count = CopyFilters(filters);
    size_t used = 0;
    // With a size of 100 and 79 bytes used, 21 are left and another mask is added; at 81 used, 19
    // are left and the loop ends. A buffer under 20 bytes gets an empty text.
    for (int i = 0; i < count && size - used >= kFilterTextReserve; ++i) {
        int written = snprintf(buffer + used, size - used, "%s%s", i > 0 ? "," : "", filters[i].FormatCidr());
        // snprintf returns the length it wanted, even when the text was cut. The limit keeps used
        // at size - 1 or less, on the terminator.
        if (written > 0)
            used += std::min(static_cast<size_t>(written), size - used - 1);
    }
    return static_cast<int>(used);
}
