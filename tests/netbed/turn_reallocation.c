// One ICE agent with a TURN server that loses the agent's allocation (the NAT test network
// restarts the server): the agent has to find out and make a new allocation.
//
// Usage: turn_reallocation HOST PORT USER PASSWORD
// Prints "allocated" once the first allocation is made, then waits for a line on standard input
// (sent once the server has been restarted) and exits 0 when a new allocation is made within
// 10 s, else 1. Every allocation the agent logs is echoed as "relayed <address>".
#include <juice/juice.h>

#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static atomic_int allocations;

static void on_log(juice_log_level_t level, const char *message) {
	(void)level;
	const char *mark = strstr(message, "Allocated TURN relayed address ");
	if (mark) {
		printf("relayed %s\n", mark + strlen("Allocated TURN relayed address "));
		fflush(stdout);
		atomic_fetch_add(&allocations, 1);
	}
}

static void pause_ms(long ms) {
	struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
	nanosleep(&ts, NULL);
}

// Waits up to limit_ms for more than `count` allocations.
static int wait_for_allocation(int count, long limit_ms) {
	for (long waited = 0; waited < limit_ms; waited += 10) {
		if (atomic_load(&allocations) > count)
			return 1;
		pause_ms(10);
	}
	return 0;
}

int main(int argc, char **argv) {
	if (argc != 5) {
		fprintf(stderr, "usage: %s HOST PORT USER PASSWORD\n", argv[0]);
		return 2;
	}
	juice_set_log_handler(on_log);
	juice_set_log_level(JUICE_LOG_LEVEL_INFO);

	juice_turn_server_t turn = {argv[1], argv[3], argv[4], (uint16_t)atoi(argv[2]), JUICE_TURN_TRANSPORT_UDP};
	juice_config_t config;
	memset(&config, 0, sizeof(config));
	config.concurrency_mode = JUICE_CONCURRENCY_MODE_POLL;
	config.turn_servers = &turn;
	config.turn_servers_count = 1;

	juice_agent_t *agent = juice_create(&config);
	if (!agent || juice_gather_candidates(agent) < 0) {
		fprintf(stderr, "turn_reallocation: no agent\n");
		return 1;
	}

	int ok = 0;
	if (!wait_for_allocation(0, 10000)) {
		fprintf(stderr, "turn_reallocation: no first allocation\n");
	} else {
		printf("allocated\n");
		fflush(stdout);
		char line[64];
		if (fgets(line, sizeof(line), stdin)) {
			ok = wait_for_allocation(1, 10000);
			if (!ok)
				fprintf(stderr, "turn_reallocation: the lost allocation was not made anew\n");
		}
	}
	juice_destroy(agent);
	return ok ? 0 : 1;
}
