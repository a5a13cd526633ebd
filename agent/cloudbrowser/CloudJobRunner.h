#pragma once
// How the cloud browser runs a job: behind the busy window (agent/cloudui's runner) in the program,
// or on the calling thread where there is no display (tests, tools). The browser and its operations
// use only this interface; a run returns once the job has ended and its fields may be read.

#include "agent/cloudbrowser/CloudWorkJob.h"

class CloudJobRunner {
public:
    virtual ~CloudJobRunner() = default;
    virtual void RunJob(CloudWorkJob& job) = 0;
};

class SyncCloudJobRunner : public CloudJobRunner {
public:
    void RunJob(CloudWorkJob& job) override { job.Run(); }
};
