# The longest tests, with about the seconds each takes, so that a run without the times of an
# earlier one (a fresh clone, as in CI) starts them first instead of last: a 2-minute test
# started late is the whole run's tail. CTest uses the times it records itself once it has
# them. A name no longer found here is ignored by CTest: keep the list in step with renames.
foreach(entry
    "RecoveryTest.APeerGoneForGoodIsTriedLessAndLessOftenAndListedAsNotAnswering=140"
    "JournalWarningsTest.AnUnreachablePeerGivesAFewLinesForPeople=125"
    "JournalEventsTest.EachEventGivesOneLineAtOneLevelForPeople=80"
    "NetworkPathTest.ContainerChurnBesideARunningPingTouchesNothing=90"
    "TurnRankingTest.TheFasterRelayIsChosenAndCarriesNewLinks=75"
    "RecoveryTest.APartitionOfFortySecondsHealedAnswersSoonAfterTheHeal=50"
    "WallClockStepTest.RefusalLastsItsBlockTimeAndTheLinkHoldsWhileTheClockSteps=45"
    "RenewalClockStepTest.AStepBackByHoursLeavesEachRenewalOnTime=45"
    "RenewalClockStepTest.AStepForwardPastTheExpiryRenewsAtOnceAndStaysLoggedIn=40"
    "VirtualLinkNiceTest.TheDirectPairIsReadByItsOwnThreadAndStaysUpPastConsent=42"
    "EngineRelayTest.TrafficContinuesOverTheTcpLinkWhenUdpIsDropped=35"
    "SettingsRestartTest.AStartOnlySettingGivenAtLoginRestartsTheServiceOnceLoggedInAgain=33"
    "EngineP2PTest.LinkCarriesTrafficRightAfterUnlimitedRateUdpFloods=33"
    "TwoServicesTest.TheLinkOutlivesAControllerOutage=32"
    "EngineP2PTest.LinkStaysUpThroughLostConsentChecksWhileThePeerAnswers=32"
    "CliPendingLoginTest.LogoutCancelsALoginTheControllerDoesNotAnswer=32"
    "TwoServicesTest.UdpLostForAWhileKeepsTrafficFlowing=30"
    "CoreRenewalClockTest.NewTokenIsPlannedByItsLifetimeWhenTheClocksDisagree=30"
    "RouteFloodTest.AFloodOfFreshAddressesDoesNotHoldBackAPeer=30"
    "PeerPushFloodTest.PushesWhileTheDiscoveryWaitsStayBounded=25"
    "PeerPushFloodTest.PushesForAnUpLinkStayBoundedAndMakeNoNewEngineLink=30"
    "VirtualLinkTcpTest.ADeadWayToTheRelayTakesTheSendingLinkDownAtTheWindowsEnd=25"
    "CorePlannedRenewalTest.StepBackOrSmallStepKeepsTheRenewalsMoment=20"
    "NatFlushTcpTest.AfterTheNatForgetsEverythingTheTcpLinkIsMadeAgainSoon=15"
    "CorePlannedRenewalTest.StepForwardNearTheExpiryOrSleepRenewsAtOnce=15")
  string(FIND "${entry}" "=" split REVERSE)
  string(SUBSTRING "${entry}" 0 ${split} name)
  math(EXPR after "${split} + 1")
  string(SUBSTRING "${entry}" ${after} -1 seconds)
  set_tests_properties("${name}" PROPERTIES COST ${seconds})
endforeach()
