// A clock for a lens block's timeouts, stepped by hand: add and remove
// stand in for the main loop's timeout source, step runs every timeout due
// within the given milliseconds in order, rearming those that ask to go on.
#ifndef TESTS_VISTRAD_OPTICS_STEPPED_TIMEOUTS_H
#define TESTS_VISTRAD_OPTICS_STEPPED_TIMEOUTS_H

#include <stdint.h>

#include <map>

struct Timeouts {
	struct Entry {
		unsigned int ms;
		uint64_t due;
		int (*fn)(void *);
		void *data;
	};
	static std::map<unsigned int, Entry> &all()
	{
		static std::map<unsigned int, Entry> entries;
		return entries;
	}
	static uint64_t &now()
	{
		static uint64_t t;
		return t;
	}
	static unsigned int add(unsigned int ms, int (*fn)(void *), void *data)
	{
		static unsigned int next = 1;
		all()[next] = {ms, now() + ms, fn, data};
		return next++;
	}
	static void remove(unsigned int id)
	{
		all().erase(id);
	}
	static void step(uint64_t ms)
	{
		uint64_t end = now() + ms;
		while (true) {
			auto first = all().end();
			for (auto it = all().begin(); it != all().end(); ++it)
				if (it->second.due <= end &&
				    (first == all().end() || it->second.due < first->second.due))
					first = it;
			if (first == all().end())
				break;
			now() = first->second.due;
			unsigned int id = first->first;
			Entry e = first->second;
			all()[id].due += e.ms;
			if (!e.fn(e.data))
				all().erase(id);
		}
		now() = end;
	}
};

#endif
