// A test fixture whose tests each get an empty folder of their own as the user's profile and an
// empty geolocation store; the real profile value comes back afterwards.
#pragma once
#include "geo/cache.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

class TempProfileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A return of 0 (unset or empty) or of 32768 or more (the size needed when the value does
        // not fit) leaves hadProfile false, so TearDown removes the variable instead of restoring
        // it.
        wchar_t value[32768];
        DWORD length = GetEnvironmentVariableW(L"USERPROFILE", value, 32768);
        hadProfile = length > 0 && length < 32768;
        if (hadProfile) savedProfile.assign(value, length);

        wchar_t temp[MAX_PATH + 1];
        ASSERT_GT(GetTempPathW(MAX_PATH + 1, temp), 0u);
        // Process id and tick count keep the folder apart from other runs.
        profile = std::filesystem::path(temp) / (L"zd-profile-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                                 std::to_wstring(GetTickCount64()));
        std::filesystem::create_directories(profile);
        SetEnvironmentVariableW(L"USERPROFILE", profile.c_str());
        // Cleared here and in TearDown so no test sees entries left by another.
        ClearStore();
    }

    void TearDown() override
    {
        SetEnvironmentVariableW(L"USERPROFILE", hadProfile ? savedProfile.c_str() : nullptr);
        std::error_code ignored;
        std::filesystem::remove_all(profile, ignored);
        ClearStore();
    }

    static void ClearStore()
    {
        std::lock_guard<std::mutex> lock(GeoMutex);
        GeoCache.clear();
        GeoFailedSet.clear();
    }

    // Where tests expect the cache file inside the temporary profile.
    std::filesystem::path CacheFile() const { return profile / L".ziduruvoz" / L"ipgeo.cache"; }

    std::filesystem::path profile;
    bool hadProfile = false;
    std::wstring savedProfile;
};
