# What the Windows test suite leaves out, and why. Under Wine only one
# account exists and there are no signals, fork or POSIX modes; what needs
# those runs on Linux only. docs/WINDOWS.md says what that leaves untested on
# Windows. Cases that cannot even be built for Windows stand in their file
# between #if !defined(_WIN32) and #endif; they are named here all the same.
#
# Whole programs: name, reason.
set(TARN_WINDOWS_EXCLUDED_PROGRAMS
  envelope_openssl_test "the second implementation of the sealed format is on OpenSSL, which Debian does not build for the target"
  store_interop_test "the same OpenSSL implementation, scripts/lib/windows-interop.sh exchanges a store between the two builds instead"
  mutex_queue_test "the queue in front of the POSIX lock file's flock; the Windows kernel mutex hands itself to one waiter (OsNamedMutex, TarnMutexTest)"
  allocation_failure_test "a program's own operator new does not reach the DLLs, each of which carries its own C++ runtime, so no allocation inside the library can be made to fail"
)
# Single cases: GoogleTest filter pattern, reason.
set(TARN_WINDOWS_EXCLUDED_CASES
  # os_test
  "OsProcess.ProcessesOfAnotherAccount" "needs a second account"
  "OsAccount.AccountWithoutEntryGetsItsNumber" "changes the process's user id, which Windows has no form of"
  "OsAccount.TheDatabaseIsReadOncePerProcessAndAccount" "the account database is a POSIX file watched with inotify and the case forks, while Windows asks GetUserNameW at every call"
  "OsFileTest.ReadAndSizeFollowLinks" "symbolic links: an ordinary Windows account may not make them, and the store never does"
  "OsFileTest.RemoveFileDeletesTheLinkNotItsTarget" "symbolic links"
  "OsFileTest.AtomicReplacementReplacesALinkInsteadOfFollowingIt" "symbolic links and POSIX modes (OsFileTest.AtomicReplacementCycle runs)"
  "OsFileTest.TempFileNeverOpensWhatIsPlantedAtItsName" "symbolic links and POSIX modes (OsFileTest.TempFileNeverOpensAFileAtItsName runs)"
  "OsFileTest.FileSizeLimitGivesNoSpace" "the process's file-size limit and SIGXFSZ are POSIX"
  "OsLockFileTest.*" "the POSIX lock file beneath the named mutex, Windows has a kernel mutex (OsNamedMutex, TarnMutexTest)"
  "OsFork.*" "fork"
  # process_lock_test
  "Holders/ProcessLockFork.*" "fork"
  # timer_test
  "TimerTest.ExitWaitsForTheCallbackBeforeTheCleanups" "Windows has ended the timer thread when the DLL's exit-time clean-up runs: there is nothing to wait for (TimerTest.ExitWhileACallbackRunsEndsAndRunsTheCleanups runs)"
  "TimerTest.ForkedChildStartsWithoutTimersAndCanAddItsOwn" "fork"
  "TimerTest.AddThatCannotAllocateGivesZeroAndTheServiceGoesOn" "the failing allocations come from the test program's own operator new, which a DLL does not use: it keeps the one of its own runtime"
  # mutex_test
  "TarnMutexTest.TwoObjectsOfOneNameExcludeEachOther" "within one thread: a Windows mutex is recursive for the thread that holds it (TarnMutexTest.ObjectsInOtherThreadsAreExcludedUntilRelease runs)"
  "TarnMutexTest.LockFileIsOpenToEveryAccount" "the POSIX lock file's mode"
  "TarnMutexTest.AnotherAccountSharesTheMutex" "needs a second account"
  "TarnMutexTest.LinkPlantedAtTheLockFileIsNotFollowed" "the POSIX lock file and symbolic links"
  "TarnMutexTest.MissingFolderIsCreated" "the POSIX lock file and its folder's mode (OsFileTest.WindowsMutexOfAMissingFolderIsTheMadeFolders runs)"
  # temp_file_sweep_test
  "TempFileSweepTest.AWriterStoppedMidWriteKeepsItsFileThroughEverySweep" "SIGSTOP and fork (TempFileSweepTest.AHeldFileNamedForAnEndedProcessSurvivesAnotherProcesssSweep runs)"
  "TempFileSweepTest.ASaveFromAnotherPidNamespaceLeavesALiveWritersFile" "PID namespaces are Linux's"
  "TempFileSweepTest.SweepingWithoutPauseNeverTakesAFileBeingWritten" "fork, and the POSIX writer's lock it tests"
  "TempFileSweepTest.WhatNoWriterHoldsIsRemovedAndNothingElse" "symbolic links and FIFOs"
  "TempFileSweepTest.BothWaysOfMakingTheFileGiveItTheModeAndGroupASaveNeeds" "POSIX modes and groups, and the POSIX ways of making the file"
  # cascade_document_test
  "DocumentTest.AFolderWithoutWritePermissionFailsTheSaveBeforeAnythingIsWritten" "POSIX folder modes and a second account"
  "DocumentTest.SomethingPlantedAtTheTemporaryNameIsNeverFollowedOrReused" "symbolic links"
  "DocumentTest.ALinkPlantedAtTheStoreFileIsReplacedNotFollowed" "symbolic links"
  "DocumentTest.AnIntegrityFailureThroughALinkDeletesTheLinkOnly" "symbolic links"
  # checkouts_table_test
  "CheckoutsTable.EveryUpdateReadsTheStoreOnceAndWritesItOnlyWhenItChanges" "counts the store file's opens and renames with inotify, which Windows has no form of (no Windows notification reports an open), and the update's code is the same on both systems"
  "CheckoutsTable.ACleanUpStillWritesWhatTheLoadLeftOut" "counts the store file's opens and renames with inotify, as the case above"
  "CheckoutsTable.ACleanUpRunThatDropsFromBothListsWritesEachOnce" "counts the store file's opens and renames with inotify, as the case above"
  "EngineConcurrency.AnIdleCleanupLeavesTheStoreFileUntouchedWhileAnotherProcessHoldsACheckout" "compares the store file's inode, which Windows has no form of in the C library, and the clean-up's code is the same on both systems"
  # engine_concurrency_test
  "EngineConcurrency.RunningProcessOfAnotherAccountCountsAsAlive" "needs a second account"
  "EngineConcurrency.ForkedChildRunsItsOwnCleanupTimer" "fork"
  "EngineConcurrency.ForkWhileTheCleanupWaitsForTheMutex" "fork"
  # tool_test
  "Signals/ToolHoldTest.*/Terminate" "SIGTERM: Windows has no signals (Signals/ToolHoldTest.*/Interrupt runs, through Ctrl-Break)"
  "Signals/ToolHoldTest.*/HangUp" "SIGHUP: Windows has no signals, a closed console calls the same handler"
  # tool_usage_test
  "ToolMetricsFormatTest.ThePythonClientsParserReadsEveryNameBack" "Debian's python3-prometheus-client is a Linux program (ToolMetricsFormatTest.HostileNamesStayInsideTheirLabelValues reads the same output strictly on Windows)"
  "ToolMetricsFormatTest.PromtoolChecksTheMetricsClean" "promtool is a Linux program"
  "ToolUsageTest.TheNodeExporterServesTheMetricsWrittenIntoItsTextfileFolder" "the node exporter is a Linux program (Windows has its own exporter, not in Debian)"
  "Keys/ToolWatchTerminalTest.*" "tmux is a terminal of POSIX systems: Wine's console cannot be driven and read back from a test (watch's log form, Views/ToolWatchLogTest.*, runs)"
)
