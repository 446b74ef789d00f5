// The queries run on the library, kept byte for byte as agreed with the
// rest of the daemon. Tabs indent them; neither ends in a line feed.
//
// A visible highlight has Hidden 'false' or 0: firmware writes the column as
// the text 'false'/'true' or, on newer versions, as integers 0/1, sometimes
// both in one library. The column's numeric affinity stores a text '0' as the
// integer 0, so the two literals cover every form. Both queries still reach
// a book's bookmarks through the VolumeID index; this only filters them.
#pragma once

#include <array>
#include <string_view>

namespace bindle::kobo {

// The books are listed in two steps, each a short walk over an index: the
// content ids that have a visible highlight, then each id's book row by the
// content table's primary key, kept when it is a book of the user's that is
// not a web article. A single query that tests every row of `content` for
// a highlight reads the whole table (most of a large library, which holds a
// row per chapter) inside one read; these read the Bookmark table and one
// content page or so per book. The caller orders the rows by lastRead,
// newest first.
inline constexpr std::string_view kHighlightedIdsQuery = R"sql(
	SELECT DISTINCT VolumeID
	FROM bookmark
	WHERE VolumeID IS NOT NULL AND Text != '' AND Hidden IN ('false', 0))sql";

// Every visible highlight's book and creation date, in one walk over the
// Bookmark table: what the change test needs of every book at once.
inline constexpr std::string_view kHighlightDatesQuery = R"sql(
	SELECT VolumeID, DateCreated
	FROM bookmark
	WHERE VolumeID IS NOT NULL AND Text != '' AND Hidden IN ('false', 0))sql";

// One book row by its content id, with the columns of a listed Book.
inline constexpr std::string_view kBookQuery = R"sql(
	SELECT
		IFNULL(ContentID, '') AS 'id',
		IFNULL(Title, '') AS 'title',
		IFNULL(Attribution, '') AS 'author',
		IFNULL(Publisher, '') AS 'publisher',
		CASE
			WHEN ISBN GLOB '[0-9]*' AND LENGTH(ISBN) BETWEEN 10 AND 13 THEN ISBN
			ELSE ''
		END AS 'isbn',
		IFNULL(
			CASE
				WHEN ReadStatus > 0 THEN datetime(DateLastRead)
			END,
			''
		) AS 'lastRead',
		IFNULL(
			CASE Accessibility
				WHEN 1  THEN 'Store'
				WHEN -1 THEN 'Import'
				WHEN 6  THEN 'Preview'
				ELSE 'Other'
			END,
			''
		) AS 'source'
	FROM
		content
	WHERE
		ContentID = ?
		AND ContentType = 6
		AND ___UserId IS NOT NULL
		AND ___UserId NOT IN ('', 'removed')
		AND MimeType != 'application/x-kobo-html+pocket')sql";

// Every column of content that kBookQuery reads: a row whose values in
// these are as they were gives the same book, or again none.
inline constexpr std::array<std::string_view, 11> kBookColumns = {
    "ContentID", "Title", "Attribution", "Publisher", "ISBN", "ReadStatus",
    "DateLastRead", "Accessibility", "ContentType", "___UserId", "MimeType"};

// One book's visible highlights; its one parameter is the content id.
inline constexpr std::string_view kHighlightsQuery = R"sql(
	SELECT
		T.Text AS text,
		T.Color AS color,
		T.DateCreated AS dateCreated,
		IFNULL(T.Annotation, '') AS annotation
	FROM content AS B
	JOIN bookmark AS T ON B.ContentID = T.VolumeID
	WHERE T.Text != '' AND T.Hidden IN ('false', 0) AND B.ContentID = ?
	ORDER BY T.ChapterProgress)sql";

}  // namespace bindle::kobo
