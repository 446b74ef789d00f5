// The queries run on the library, kept byte for byte as agreed with the
// rest of the daemon. Tabs indent them; neither ends in a line feed.
//
// A visible highlight has Hidden 'false' or 0: firmware writes the column as
// the text 'false'/'true' or, on newer versions, as integers 0/1, sometimes
// both in one library. The column's numeric affinity stores a text '0' as the
// integer 0, so the two literals cover every form. Both queries still reach
// a book's bookmarks through the VolumeID index; this only filters them.
#pragma once

#include <string_view>

namespace bindle::kobo {

// Books with at least one visible highlight; no parameters.
inline constexpr std::string_view kBooksQuery = R"sql(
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
		ContentType = 6
		AND ___UserId IS NOT NULL
		AND ___UserId NOT IN ('', 'removed')
		AND MimeType != 'application/x-kobo-html+pocket'
		AND EXISTS (
			SELECT 1 FROM bookmark
			WHERE
				bookmark.VolumeID = content.ContentID
				AND bookmark.Text != ''
				AND bookmark.Hidden IN ('false', 0)
		)
	ORDER BY lastRead DESC)sql";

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

namespace bindle::kobo {

// The highlights query for firmware whose Bookmark table has no Color column
// (4.38 and older): the same rows, each with the colour code -1, "default".
inline constexpr std::string_view kHighlightsQueryWithoutColor = R"sql(
	SELECT
		T.Text AS text,
		-1 AS color,
		T.DateCreated AS dateCreated,
		IFNULL(T.Annotation, '') AS annotation
	FROM content AS B
	JOIN bookmark AS T ON B.ContentID = T.VolumeID
	WHERE T.Text != '' AND T.Hidden IN ('false', 0) AND B.ContentID = ?
	ORDER BY T.ChapterProgress)sql";

}  // namespace bindle::kobo
