// The functions a formula may call, as the server's formula language has
// them: the language's own (src/lib/expr/builtins.cpp, whose table decides
// how many arguments each takes) and the four the system adds
// (src/compute/formula.cpp, marked `added`). `min` and `max` are the numbers
// of arguments taken (max -1: any number); a test holds them to the server's
// table. The server refuses a call of the language's own functions with
// another number of arguments; an added function's call is stored and
// fails as it runs, so its cells stay empty.

/** @type {{name: string, added?: boolean, min: number, max: number, signature: string, about: string}[]} */
export const FORMULA_FUNCTIONS = [
	{ name: 'IF', added: true, min: 3, max: 3, signature: 'IF(condition, then, otherwise)', about: 'then when the condition is true, else otherwise' },
	{ name: 'LEN', added: true, min: 1, max: 1, signature: 'LEN(text)', about: 'the length of a text in bytes' },
	{ name: 'UPPER', added: true, min: 1, max: 1, signature: 'UPPER(text)', about: 'the text in capitals' },
	{ name: 'LOWER', added: true, min: 1, max: 1, signature: 'LOWER(text)', about: 'the text in small letters' },
	{ name: 'abs', min: 1, max: 1, signature: 'abs(number)', about: 'the number without its sign' },
	{ name: 'ceil', min: 1, max: 1, signature: 'ceil(number)', about: 'the number rounded up to a whole one' },
	{ name: 'floor', min: 1, max: 1, signature: 'floor(number)', about: 'the number rounded down to a whole one' },
	{ name: 'round', min: 1, max: 1, signature: 'round(number)', about: 'the number rounded to the nearest whole one; for two places write round(number * 100) / 100' },
	{ name: 'int', min: 1, max: 1, signature: 'int(value)', about: 'a whole number from a number or a text' },
	{ name: 'float', min: 1, max: 1, signature: 'float(value)', about: 'a number from a number or a text' },
	{ name: 'string', min: 1, max: 1, signature: 'string(value)', about: 'the value as text' },
	{ name: 'max', min: 1, max: -1, signature: 'max(a, b, …)', about: 'the largest of the numbers (or of one list)' },
	{ name: 'min', min: 1, max: -1, signature: 'min(a, b, …)', about: 'the smallest of the numbers (or of one list)' },
	{ name: 'mean', min: 1, max: -1, signature: 'mean(a, b, …)', about: 'the average of the numbers (or of one list)' },
	{ name: 'median', min: 1, max: -1, signature: 'median(a, b, …)', about: 'the middle of the numbers (or of one list)' },
	{ name: 'len', min: 1, max: 1, signature: 'len(value)', about: 'the number of characters of a text, or of elements of a list or map' },
	{ name: 'type', min: 1, max: 1, signature: 'type(value)', about: 'the name of the value’s type' },
	{ name: 'trim', min: 1, max: 2, signature: 'trim(text[, characters])', about: 'the text without white space (or the given characters) at both ends' },
	{ name: 'trimPrefix', min: 1, max: 2, signature: 'trimPrefix(text[, prefix])', about: 'the text without the prefix' },
	{ name: 'trimSuffix', min: 1, max: 2, signature: 'trimSuffix(text[, suffix])', about: 'the text without the suffix' },
	{ name: 'upper', min: 1, max: 1, signature: 'upper(text)', about: 'the text in capitals' },
	{ name: 'lower', min: 1, max: 1, signature: 'lower(text)', about: 'the text in small letters' },
	{ name: 'split', min: 2, max: 3, signature: 'split(text, separator[, count])', about: 'the pieces of the text between the separators' },
	{ name: 'splitAfter', min: 2, max: 3, signature: 'splitAfter(text, separator[, count])', about: 'the pieces of the text, each ending with its separator' },
	{ name: 'replace', min: 3, max: 4, signature: 'replace(text, old, new[, count])', about: 'the text with old replaced by new (every time, or count times)' },
	{ name: 'repeat', min: 2, max: 2, signature: 'repeat(text, times)', about: 'the text written the given number of times' },
	{ name: 'join', min: 1, max: 2, signature: 'join(list[, separator])', about: 'the texts of the list joined by the separator' },
	{ name: 'indexOf', min: 2, max: 2, signature: 'indexOf(text, part)', about: 'where the part first starts in the text, or -1' },
	{ name: 'lastIndexOf', min: 2, max: 2, signature: 'lastIndexOf(text, part)', about: 'where the part last starts in the text, or -1' },
	{ name: 'hasPrefix', min: 2, max: 2, signature: 'hasPrefix(text, prefix)', about: 'whether the text starts with the prefix' },
	{ name: 'hasSuffix', min: 2, max: 2, signature: 'hasSuffix(text, suffix)', about: 'whether the text ends with the suffix' },
	{ name: 'now', min: 0, max: 0, signature: 'now()', about: 'the current date and time' },
	{ name: 'date', min: 1, max: 4, signature: 'date(text[, layout[, zone]])', about: 'the date and time a text names' },
	{ name: 'duration', min: 1, max: 1, signature: 'duration(text)', about: 'a length of time such as "1h30m"' },
	{ name: 'timezone', min: 1, max: 1, signature: 'timezone(name)', about: 'the time zone of that name, for date()' },
	{ name: 'all', min: 2, max: 2, signature: 'all(list, condition)', about: 'whether the condition holds for every element' },
	{ name: 'any', min: 2, max: 2, signature: 'any(list, condition)', about: 'whether the condition holds for some element' },
	{ name: 'none', min: 2, max: 2, signature: 'none(list, condition)', about: 'whether the condition holds for no element' },
	{ name: 'one', min: 2, max: 2, signature: 'one(list, condition)', about: 'whether the condition holds for exactly one element' },
	{ name: 'filter', min: 2, max: 2, signature: 'filter(list, condition)', about: 'the elements for which the condition holds' },
	{ name: 'map', min: 2, max: 2, signature: 'map(list, expression)', about: 'the expression for each element (#)' },
	{ name: 'find', min: 2, max: 2, signature: 'find(list, condition)', about: 'the first element for which the condition holds' },
	{ name: 'findIndex', min: 2, max: 2, signature: 'findIndex(list, condition)', about: 'the position of the first such element' },
	{ name: 'findLast', min: 2, max: 2, signature: 'findLast(list, condition)', about: 'the last element for which the condition holds' },
	{ name: 'findLastIndex', min: 2, max: 2, signature: 'findLastIndex(list, condition)', about: 'the position of the last such element' },
	{ name: 'count', min: 1, max: 2, signature: 'count(list[, condition])', about: 'how many elements (for which the condition holds)' },
	{ name: 'sum', min: 1, max: 2, signature: 'sum(list[, expression])', about: 'the sum of the elements (or of the expression for each)' },
	{ name: 'groupBy', min: 2, max: 2, signature: 'groupBy(list, expression)', about: 'the elements in a map by the expression’s value' },
	{ name: 'sortBy', min: 2, max: 3, signature: 'sortBy(list, expression[, "asc" or "desc"])', about: 'the elements ordered by the expression' },
	{ name: 'reduce', min: 2, max: 3, signature: 'reduce(list, expression[, start])', about: 'one value built from every element (#acc, #)' },
	{ name: 'first', min: 1, max: 1, signature: 'first(list)', about: 'the first element' },
	{ name: 'last', min: 1, max: 1, signature: 'last(list)', about: 'the last element' },
	{ name: 'take', min: 2, max: 2, signature: 'take(list, n)', about: 'the first n elements' },
	{ name: 'get', min: 2, max: 2, signature: 'get(list or map, key)', about: 'the element at the position or key, or nil' },
	{ name: 'keys', min: 1, max: 1, signature: 'keys(map)', about: 'the keys of the map' },
	{ name: 'values', min: 1, max: 1, signature: 'values(map)', about: 'the values of the map' },
	{ name: 'toPairs', min: 1, max: 1, signature: 'toPairs(map)', about: 'the map as a list of [key, value]' },
	{ name: 'fromPairs', min: 1, max: 1, signature: 'fromPairs(list)', about: 'a map from a list of [key, value]' },
	{ name: 'uniq', min: 1, max: 1, signature: 'uniq(list)', about: 'the list without repeated elements' },
	{ name: 'sort', min: 1, max: 2, signature: 'sort(list[, "asc" or "desc"])', about: 'the list in order' },
	{ name: 'toJSON', min: 1, max: 1, signature: 'toJSON(value)', about: 'the value as JSON text' },
	{ name: 'fromJSON', min: 1, max: 1, signature: 'fromJSON(text)', about: 'the value a JSON text holds' },
	{ name: 'toBase64', min: 1, max: 1, signature: 'toBase64(text)', about: 'the text in Base64' },
	{ name: 'fromBase64', min: 1, max: 1, signature: 'fromBase64(text)', about: 'the text a Base64 text holds' },
	{ name: 'bitand', min: 2, max: 2, signature: 'bitand(a, b)', about: 'the bits set in both whole numbers' },
	{ name: 'bitor', min: 2, max: 2, signature: 'bitor(a, b)', about: 'the bits set in either whole number' },
	{ name: 'bitxor', min: 2, max: 2, signature: 'bitxor(a, b)', about: 'the bits set in exactly one of them' },
	{ name: 'bitnand', min: 2, max: 2, signature: 'bitnand(a, b)', about: 'the bits of a not set in b' },
	{ name: 'bitnot', min: 1, max: 1, signature: 'bitnot(a)', about: 'every bit of a turned over' },
	{ name: 'bitshl', min: 2, max: 2, signature: 'bitshl(a, n)', about: 'a shifted left by n bits' },
	{ name: 'bitshr', min: 2, max: 2, signature: 'bitshr(a, n)', about: 'a shifted right by n bits, keeping the sign' },
	{ name: 'bitushr', min: 2, max: 2, signature: 'bitushr(a, n)', about: 'a shifted right by n bits, filling with zeros' }
];

export const FUNCTION_BY_NAME = new Map(FORMULA_FUNCTIONS.map((f) => [f.name, f]));

/** Whether `name` takes `count` arguments. */
export function takesArguments(/** @type {string} */ name, /** @type {number} */ count) {
	const f = FUNCTION_BY_NAME.get(name);
	return !!f && count >= f.min && (f.max < 0 || count <= f.max);
}

/** "1 argument", "1 to 2 arguments", "at least 1 argument" */
export function argumentCount(/** @type {{min: number, max: number}} */ f) {
	const word = (n) => (n === 1 ? 'argument' : 'arguments');
	if (f.max < 0) return `at least ${f.min} ${word(f.min)}`;
	if (f.min === f.max) return `${f.min} ${word(f.min)}`;
	return `${f.min} to ${f.max} ${word(f.max)}`;
}
