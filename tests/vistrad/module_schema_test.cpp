// Every module kind the daemon registers, with a setting of the wrong kind
// in its section: the schema reader names the module, the key and what was
// expected. The schemas are caught at the reader (linked wrapped) as each
// registered module's own create asks for its settings; the caught read
// fails.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algostep/algo_cl_modules.h"
#include "core/prodconf.h"
#include "core/prodconf_modules.h"
#include "log_capture.h"
#include "prodconf_builder.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define LEAKS_ARE_THE_OWNERS(on) ((on) ? __lsan_disable() : __lsan_enable())
#else
#define LEAKS_ARE_THE_OWNERS(on) ((void)0)
#endif

// The reader is a C++ function: the wrapped names are its mangled one's.
#define READ_ITEM_SYMBOL "_Z18prodconf_read_itemP8prodconfPK15prodconf_schemaPKciPPv"
gboolean real_read_item(struct prodconf *conf, const struct prodconf_schema *schema, const char *item,
                        int32_t stream_id, void **out) __asm__("__real_" READ_ITEM_SYMBOL);
gboolean wrap_read_item(struct prodconf *conf, const struct prodconf_schema *schema, const char *item,
                        int32_t stream_id, void **out) __asm__("__wrap_" READ_ITEM_SYMBOL);

namespace
{

struct caught_read {
	std::string item;
	const prodconf_schema *schema;
};

bool catching = false;
std::vector<caught_read> caught;

} // namespace

gboolean wrap_read_item(struct prodconf *conf, const struct prodconf_schema *schema, const char *item,
                        int32_t stream_id, void **out)
{
	if (!catching)
		return real_read_item(conf, schema, item, stream_id, out);
	if (schema && item)
		caught.push_back({item, schema});
	return FALSE;
}

namespace
{

bool is_record(uint32_t kind)
{
	return kind == PRODCONF_STRUCT || kind == PRODCONF_STRUCT2 || kind == PRODCONF_STRUCT_ARRAY;
}

std::string wrong_kind(const std::string &module, const std::string &key, const char *expected)
{
	return "Prodconf: module " + module + " key " + key + " has a value of the wrong kind, " + expected +
	       " was expected\n";
}

// Each registered module reads a schema; the section given as a scalar and
// the first plain setting given as a mapping are both named. The records
// read belong to modules that are never made here, so what they hold is
// not freed.
TEST(ModuleSchemas, EveryRegisteredModuleNamesASettingOfTheWrongKind)
{
	LogCapture log;
	prodconf *conf = prodconf_new();
	prodconf_register_modules(conf);
	algo_cl_register_modules(conf);
	std::vector<std::string> names;
	GHashTableIter it;
	gpointer key, value;
	g_hash_table_iter_init(&it, conf->kinds);
	while (g_hash_table_iter_next(&it, &key, &value))
		names.push_back(static_cast<const char *>(key));
	ASSERT_GT(names.size(), (size_t)ALGO_CL_MODULES);

	catching = true;
	caught.clear();
	for (const std::string &name : names) {
		auto *kind =
		    static_cast<prodconf_item_kind *>(g_hash_table_lookup(conf->kinds, name.c_str()));
		ASSERT_NE(nullptr, kind);
		if (!kind->create)
			continue;
		// Modules whose settings are all optional make an item all the
		// same; it is nobody's here.
		LEAKS_ARE_THE_OWNERS(true);
		void *made = kind->create(conf, nullptr, 0);
		if (made && kind->destroy)
			kind->destroy(made);
		LEAKS_ARE_THE_OWNERS(false);
	}
	catching = false;
	// Every algorithm module reads its settings, and so do the lenses,
	// filters, irises and sensors.
	EXPECT_GE(caught.size(), (size_t)ALGO_CL_MODULES + 20) << caught.size();

	for (size_t i = 0; i < caught.size(); i++) {
		const std::string &module = caught[i].item;
		const prodconf_schema *schema = caught[i].schema;
		SCOPED_TRACE(module);
		ASSERT_NE(nullptr, schema->name);
		std::string whole = "whole_" + std::to_string(i);
		std::string field = "field_" + std::to_string(i);
		log.clear();
		pc_node(pc_section(conf, whole.c_str()), schema->name, {"7"});
		void *record = nullptr;
		LEAKS_ARE_THE_OWNERS(true);
		real_read_item(conf, schema, whole.c_str(), 0, &record);
		LEAKS_ARE_THE_OWNERS(false);
		EXPECT_NE(std::string::npos,
		          log.text(DEBUG_WARNING).find(wrong_kind(whole, schema->name, "a mapping")))
		    << log.text();

		const prodconf_field *plain = nullptr;
		for (size_t f = 0; f < schema->field_count && !plain; f++)
			if (!is_record(schema->fields[f].kind) && schema->fields[f].key)
				plain = &schema->fields[f];
		if (!plain)
			continue;
		log.clear();
		prodconf_node *config = pc_node(pc_section(conf, field.c_str()), schema->name);
		pc_node(pc_node(config, plain->key), "x", {"1"});
		record = nullptr;
		LEAKS_ARE_THE_OWNERS(true);
		real_read_item(conf, schema, field.c_str(), 0, &record);
		LEAKS_ARE_THE_OWNERS(false);
		EXPECT_NE(std::string::npos,
		          log.text(DEBUG_WARNING).find(wrong_kind(field, plain->key, "a value")))
		    << log.text();
	}
	prodconf_free(conf);
}

} // namespace
